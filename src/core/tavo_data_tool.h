// Small tools shared by the whole host: brace-counting JSON splitters, random text, file and
// digest helpers, text helpers. Functions that write into a caller's buffer take its size and
// never write past it; every failure leaves the caller's data as it was.
//
// Paths given to the file and digest helpers are platform paths: they pass through tavo_path(),
// so "/data/homeassistant/..." lands inside the sandbox root when there is one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct cJSON;

// ---- JSON splitters. Both count "{" and "}" without regard to strings: a brace inside a quoted
// text counts too, as the peers that frame packets this way expect.

// Copies the first complete object of the terminated text `src` (from its first "{" to the "}"
// that closes it) into `dest` (cleared over `dest_size` bytes first) and returns a pointer to
// that closing "}" in `src`. nullptr, with a plain print, when an argument is null
// ("[%s]parameter illegal"), `src` is empty ("[%s]source date length is deficincy"), no complete
// object is found ("[%s]haven't total json package!") or the object does not fit with its
// terminator ("[%s]dest buffer is deficincy"); `dest` is then untouched.
const char *tavo_json_package_get(const char *src, char *dest, size_t dest_size);

// Takes the first complete top-level object from `*cursor` into `out` and moves the cursor past
// its closing "}". 0, or -1 when no complete object is left (cursor and out untouched) or an
// argument is null ("[%s]parameter illegal"). Loop until -1 to split objects sent back to back.
int get_json_item_iter_str(const char **cursor, std::string *out);
// The same over a text that need not be terminated.
int get_json_item_iter_str(std::string_view *cursor, std::string *out);

// The unformatted JSON text of `j`; empty when `j` is null or cannot be printed.
std::string print_unformatted(const cJSON *j);

// ---- Random text.

// One 32-bit draw from the operating system's random source.
uint32_t tavo_random_32();
// `n` characters of "0-9a-zA-Z" mixed from tavo_random_32() draws with the seed sequence that
// starts at 0x100001 (the random key of the identity record uses n = 16).
std::string random_key_generate(size_t n);
// The same written into `out` (n characters, no terminator).
void random_key_create(char *out, size_t n);

// ---- File helpers.

// Makes the directory `path` with "mkdir" when it is missing. 0, or -1 with "[%s]path is null"
// or "[%s]%s create fail!" when it still does not exist.
int file_create(const char *path);
// Number of entries of `directory` whose name contains `filter`, counted by ls | grep | wc -l.
// -1 for null arguments or when the count cannot be read.
int file_counters(const char *directory, const char *filter);
// Number of regular files in `directory` whose name contains `filter`; -1 when the directory
// cannot be opened, -2 for null arguments.
int count_files_in_directory(const char *directory, const char *filter);
// Creates one directory (mode 0755) unless it exists. 0 or -1.
int create_directory(const char *path);
// Creates every missing component of `path`. 0 or -1.
int create_directories(const char *path);
// Fills `array` with "<directory>/<name>" for each regular file of `directory` whose name
// contains `feature` (in name order), at most `size` entries (the directory as mapped by
// tavo_path). Returns the number stored; -1 for bad arguments or a directory that cannot be
// opened (array untouched).
int fileName_extract_in_direction(const char *directory, std::vector<std::string> *array,
                                  size_t size, const char *feature);
// The directory part of `full` including its last "/", or "./" when it has none.
std::string path_extraction(std::string_view full);
// The same into `out` (terminated). 0, or -1 when it does not fit or an argument is null.
int path_extraction(const char *full, char *out, size_t out_size);

// ---- Digest helpers.

// MD5 of `text` as 32 hex digits, uppercase / lowercase.
std::string md5_to_hex_string(std::string_view text);
std::string md5_to_hex_string_small(std::string_view text);
// The same of a terminated text into `out` (at least 33 bytes). 0, or -1 (out untouched).
int md5_to_hex_string(const char *text, char *out, size_t out_size);
int md5_to_hex_string_small(const char *text, char *out, size_t out_size);
// Uppercase MD5 of the whole content of the file `path`; nullopt when it cannot be read.
std::optional<std::string> md5_compute_file_string(const char *path);
// The first 32 characters printed by "md5sum <path>" (lowercase hex). nullopt when the file is
// missing ("file is not exist!") or md5sum gives no digest.
std::optional<std::string> file_md5sum_get(const char *path);
// The same into `out` (at least 33 bytes). 0 or -1.
int file_md5sum_get(const char *path, char *out, size_t out_size);
// Runs "md5sum -c <md5_path>": 0 when every listed file checks OK, else -1.
int tavo_file_md5_verify(const char *md5_path);

// ---- Text helpers.

// `src` without any character `c`.
std::string string_char_filter(std::string_view src, char c);
// The same into `dest`, which the caller has zeroed: no terminator is written, and the result
// must leave room for the caller's zero (length < dest_size). Returns the length or -1.
int string_char_filter(const char *src, char *dest, size_t dest_size, char c);
// The characters between the first "V" of `text` and the first `suffix` ("host_V1.2.3.tar.gz",
// ".tar.gz" -> "1.2.3") into `out` (terminated). 0 or -1.
int version_extract_in_string(const char *text, char *out, size_t out_size, const char *suffix);
std::optional<std::string> version_extract_in_string(std::string_view text,
                                                     std::string_view suffix);
// Parses "%d月%d日%d时%d分"; returns the number of fields read (the ones read are stored), -2 for
// null arguments.
int extract_time_info(const char *text, int *month, int *day, int *hour, int *minute);
// Index of the first string element of the JSON array equal to `text`, or -1 (also for a
// non-array or null arguments).
int array_contains_string(const cJSON *array, const char *text);
// A JSON number that is a whole value in 0..UINT32_MAX into `out`. Anything else (negative,
// fractional, too large, not a number) is refused: converting it would be undefined.
bool json_uint32(const cJSON *item, uint32_t *out);
// Compares the base-10 values of two texts: -1, 0 or 1; -2 for a null argument.
int compare_numeric_strings(const char *a, const char *b);
