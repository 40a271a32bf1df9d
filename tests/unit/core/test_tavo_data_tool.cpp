/*
 * Exercises the JSON splitters, random text, digest, file and text helpers of tavo_data_tool in
 * both their buffer forms and their std::string forms. The tests check results, the exact log line
 * each failure prints, and that failures leave output buffers unchanged. File tests run in a
 * TempDir or in a testkit::Sandbox, which puts absolute platform paths such as /data/homeassistant
 * under its own root. Several tests use shell-hostile names to show that the helpers quote them.
 * The log level is set to TAVO_LOG_INFO before tests that look for lines such as "modify pass".
 */
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "core/tavo_command.h"
#include "core/tavo_log.h"
#include "core/tavo_platform.h"
#include "core/tavo_data_tool.h"
#include "testkit/testkit.h"

namespace {

// Lowercases for comparing against the lower-case output of file_md5sum_get. The unsigned char
// parameter keeps tolower defined for bytes above 127.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return tolower(c); });
    return s;
}

// True only when p exists and is a directory; a missing path or a regular file gives false.
bool is_dir(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// ---- JSON splitters

TEST(JsonSplit, PackageGetTakesObjectsOneAfterAnother) {
    // {"a":{"b":1}} is 13 characters, indexes 0 to 12, so the scan resumes at end + 1 for the
    // second object.
    const char src[] = R"({"a":{"b":1}}{"c":2})";
    char dest[32];
    const char *end = tavo_json_package_get(src, dest, sizeof dest);
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(end - src, 12);  // the first object's last brace
    EXPECT_STREQ(dest, R"({"a":{"b":1}})");
    end = tavo_json_package_get(end + 1, dest, sizeof dest);
    ASSERT_NE(end, nullptr);
    EXPECT_STREQ(dest, R"({"c":2})");
    EXPECT_EQ(end, src + strlen(src) - 1);

    // Braces count even inside strings: the quoted "}" closes the object.
    ASSERT_NE(tavo_json_package_get(R"(junk {"a":"}"})", dest, sizeof dest), nullptr);
    // Depth returns to zero at the quoted brace, so the copy ends there and the real closing brace
    // is left behind.
    EXPECT_STREQ(dest, R"({"a":"})");
}

TEST(JsonSplit, PackageGetFailuresLeaveDestUntouched) {
    struct Case {
        const char *src;
        size_t dest_size;
        const char *print;
    };
    const char *obj = R"({"c":2})";  // 7 characters
    const Case cases[] = {
        {"", 32, "[tavo_json_package_get]source date length is deficincy"},
        {R"({"a":{"b":1})", 32, "[tavo_json_package_get]haven't total json package!"},
        {"no object }", 32, "[tavo_json_package_get]haven't total json package!"},
        {obj, 7, "[tavo_json_package_get]dest buffer is deficincy"},  // no room for the zero
        {nullptr, 32, "[tavo_json_package_get]parameter illegal"},
    };
    // Each case must return nullptr, keep all 32 sentinel bytes in dest and print its own line.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.print);
        testkit::LogCapture cap;
        char dest[32];
        memset(dest, '#', sizeof dest);
        EXPECT_EQ(tavo_json_package_get(c.src, dest, c.dest_size), nullptr);
        EXPECT_EQ(std::string(dest, sizeof dest), std::string(sizeof dest, '#'));
        EXPECT_TRUE(cap.contains(c.print));
    }
    // Eight bytes hold the seven characters and the zero, the smallest size that works.
    char dest[8];
    EXPECT_NE(tavo_json_package_get(obj, dest, sizeof dest), nullptr);
    EXPECT_STREQ(dest, obj);
}

TEST(JsonSplit, IterSplitsBackToBackObjectsAndStopsAtAnIncompleteOne) {
    // Leading blanks, a newline and "junk" between objects are skipped; the last object is
    // unfinished.
    const char *text = "  {\"t\":\"a\"}\n{\"t\":{\"x\":[1]}}junk{\"t\":\"c\"}{\"t\":";
    const char *cursor = text;
    std::vector<std::string> got;
    std::string one;
    while (get_json_item_iter_str(&cursor, &one) == 0) got.push_back(one);
    EXPECT_EQ(got,
              (std::vector<std::string>{R"({"t":"a"})", R"({"t":{"x":[1]}})", R"({"t":"c"})"}));
    EXPECT_STREQ(cursor, R"({"t":)");  // the incomplete rest stays for the next read
    // The failing call leaves one holding the last complete object.
    EXPECT_EQ(one, R"({"t":"c"})");

    // The view form stops at the end of the view, not at a terminator.
    std::string whole = R"({"a":1}{"b":2})";
    // {"a":1} is 7 characters and {"b": is 5, so 12 ends inside the second object.
    std::string_view view(whole.data(), 12);  // cuts the second object
    ASSERT_EQ(get_json_item_iter_str(&view, &one), 0);
    EXPECT_EQ(one, R"({"a":1})");
    EXPECT_EQ(get_json_item_iter_str(&view, &one), -1);
    EXPECT_EQ(view, R"({"b":)");

    testkit::LogCapture cap;
    // The cast selects the const char ** overload; a null cursor gives -1 and a log line.
    EXPECT_EQ(get_json_item_iter_str(static_cast<const char **>(nullptr), &one), -1);
    EXPECT_TRUE(cap.contains("[get_json_item_iter_str]parameter illegal"));
}

// ---- random text

TEST(RandomText, KeysUseTheAlphabetAndDiffer) {
    // 62 characters: digits, then lower- and upper-case letters.
    const std::string alphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string a = random_key_generate(16), b = random_key_generate(16);
    EXPECT_EQ(a.size(), 16u);
    EXPECT_EQ(a.find_first_not_of(alphabet), std::string::npos);
    EXPECT_NE(a, b);

    char out[18];
    memset(out, '#', sizeof out);
    // Fills exactly 16 characters; unlike random_key_generate it adds no terminator, so out[16]
    // keeps its sentinel.
    random_key_create(out, 16);
    EXPECT_EQ(std::string(out, 16).find_first_not_of(alphabet), std::string::npos);
    EXPECT_EQ(out[16], '#');  // no terminator

    // Draws in the same second must not repeat.
    std::set<uint32_t> draws;
    for (int i = 0; i < 64; ++i) draws.insert(tavo_random_32());
    // Up to three repeats among 64 draws are tolerated, which leaves room for chance collisions of
    // 32-bit values.
    EXPECT_GT(draws.size(), 60u);
}

// ---- digests

TEST(Digest, TextDigestsInBothCases) {
    // md5_to_hex_string gives upper-case hex and md5_to_hex_string_small gives lower-case; the
    // expected values are the MD5 of the empty text and of "abc".
    EXPECT_EQ(md5_to_hex_string(""), "D41D8CD98F00B204E9800998ECF8427E");
    EXPECT_EQ(md5_to_hex_string("abc"), "900150983CD24FB0D6963F7D28E17F72");
    EXPECT_EQ(md5_to_hex_string_small("abc"), "900150983cd24fb0d6963f7d28e17f72");
    char out[33];
    memset(out, '#', sizeof out);
    // 32 bytes leave no room for a zero after 32 digits, so the call fails without writing; 33
    // succeeds.
    EXPECT_EQ(md5_to_hex_string("abc", out, 32), -1);
    EXPECT_EQ(out[0], '#');
    ASSERT_EQ(md5_to_hex_string_small("abc", out, sizeof out), 0);
    EXPECT_STREQ(out, "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Digest, FileDigestCoversBinaryContentAndOddNames) {
    testkit::TempDir dir;
    // A gzip header has a zero byte at offset 3: the digest must cover what follows it too.
    std::string content("\x1f\x8b\x08\x00tail", 8);
    // The name holds quotes, spaces and $(...). The later check that no file ")" exists shows that
    // no helper split or ran it.
    std::string path = dir.file("it's a $(file).tar.gz");
    testkit::write_file(path, content);

    auto sum = md5_compute_file_string(path.c_str());
    ASSERT_TRUE(sum);
    EXPECT_EQ(*sum, md5_to_hex_string(content));

    // Returns lower-case hex, hence the lower() comparison with the upper-case result above.
    auto shell_sum = file_md5sum_get(path.c_str());
    ASSERT_TRUE(shell_sum);
    EXPECT_EQ(*shell_sum, lower(*sum));
    char out[33];
    ASSERT_EQ(file_md5sum_get(path.c_str(), out, sizeof out), 0);
    EXPECT_EQ(std::string(out), *shell_sum);
    // 32 bytes: again no room for the terminator.
    EXPECT_EQ(file_md5sum_get(path.c_str(), out, 32), -1);
    EXPECT_FALSE(testkit::file_exists(dir.file("file)")));

    testkit::LogCapture cap;
    EXPECT_FALSE(md5_compute_file_string(dir.file("missing").c_str()));
    EXPECT_TRUE(cap.contains("Error: Failed to open file"));
    EXPECT_FALSE(file_md5sum_get(dir.file("missing").c_str()));
    EXPECT_TRUE(cap.contains("file is not exist!"));
}

TEST(Digest, VerifyPassesOnlyWhenEveryFileChecksOk) {
    tavo_log_level_set(TAVO_LOG_INFO);
    testkit::TempDir dir;
    // A name containing "OK" must not make a failed check pass.
    std::string data = dir.file("OK data.tar");
    testkit::write_file(data, "payload");
    std::string list = dir.file("backup.tar.md5");
    // md5sum -c list format: digest, two spaces, path.
    testkit::write_file(list, md5_to_hex_string_small("payload") + "  " + data + "\n");

    testkit::LogCapture cap;
    // Returns 0 only when the check passes; the log names the list file.
    EXPECT_EQ(tavo_file_md5_verify(list.c_str()), 0);
    EXPECT_TRUE(cap.contains(list + " modify pass"));

    testkit::write_file(data, "tampered");
    // The changed content no longer matches the listed digest.
    EXPECT_EQ(tavo_file_md5_verify(list.c_str()), -1);
    EXPECT_TRUE(cap.contains(list + " modify failed"));

    // A missing list fails the md5sum -c run itself.
    EXPECT_EQ(tavo_file_md5_verify(dir.file("none.md5").c_str()), -1);
    EXPECT_TRUE(cap.contains("md5sum -c failed"));
    EXPECT_EQ(tavo_file_md5_verify(nullptr), -1);
    EXPECT_TRUE(cap.contains("md5_path is NULL"));
}

// ---- file helpers

TEST(Files, PlatformPathsLandInTheSandbox) {
    tavo_log_level_set(TAVO_LOG_INFO);
    testkit::Sandbox sb;
    // An absolute platform path. Inside the Sandbox it is created under sb.path(), and the last
    // check in this test shows the real /data was left alone.
    const char *dir = "/data/homeassistant/data/so_file/temp";
    ASSERT_EQ(create_directories(dir), 0);
    EXPECT_TRUE(is_dir(sb.path(dir)));
    // file_create makes a directory, not a regular file.
    ASSERT_EQ(file_create("/data/homeassistant/data/made"), 0);
    EXPECT_TRUE(is_dir(sb.path("/data/homeassistant/data/made")));

    for (const char *name : {"a.tar.gz", "b.tar.gz", "c_tar_gz", "d.tar.gz.md5"})
        testkit::write_file(sb.path(std::string(dir) + "/" + name), "x");
    // sub.tar.gz is a directory whose name matches: file_counters counts it and
    // count_files_in_directory does not.
    mkdir(sb.path(std::string(dir) + "/sub.tar.gz").c_str(), 0755);

    // The filter is a plain text, not a pattern: "c_tar_gz" does not contain ".tar.gz".
    EXPECT_EQ(file_counters(dir, ".tar.gz"), 4);             // entries, the directory included
    EXPECT_EQ(count_files_in_directory(dir, ".tar.gz"), 3);  // regular files only

    std::vector<std::string> found;
    testkit::LogCapture cap;
    // Returns the count and fills found with full sandbox paths of the matching regular files, in
    // the order a, b, d; c_tar_gz is skipped with a log line.
    EXPECT_EQ(fileName_extract_in_direction(dir, &found, 8, ".tar.gz"), 3);
    EXPECT_EQ(found, (std::vector<std::string>{sb.path(std::string(dir) + "/a.tar.gz"),
                                               sb.path(std::string(dir) + "/b.tar.gz"),
                                               sb.path(std::string(dir) + "/d.tar.gz.md5")}));
    EXPECT_TRUE(cap.contains("c_tar_gz file suffix is not .tar.gz"));
    // A limit of 2 stops the scan early with a log line and returns 2.
    EXPECT_EQ(fileName_extract_in_direction(dir, &found, 2, ".tar.gz"), 2);
    EXPECT_TRUE(cap.contains("fileBuffer space is too small !!! breaking out !!!"));
    // A limit of 0 is refused with -1.
    EXPECT_EQ(fileName_extract_in_direction(dir, &found, 0, ".tar.gz"), -1);
    EXPECT_EQ(found.size(), 2u);  // failure keeps the last result
    EXPECT_EQ(count_files_in_directory("/data/homeassistant/none", ""), -1);
    EXPECT_TRUE(cap.contains("Couldn't open directory"));

    // Nothing reached the machine's own /data.
    EXPECT_FALSE(is_dir("/data/homeassistant/data/so_file/temp"));
}

TEST(Files, ShellValuesAreQuoted) {
    testkit::TempDir dir;
    // A name with ';', spaces and quotes: if it reached a shell unquoted, "touch pwned" would
    // create a file in the working directory.
    std::string odd = dir.file("x; touch pwned; 'q'");
    ASSERT_EQ(file_create(odd.c_str()), 0);
    EXPECT_TRUE(is_dir(odd));
    testkit::write_file(odd + "/a$(touch pwned2)b", "");
    // The filter is matched literally and finds the one file whose name contains it.
    EXPECT_EQ(file_counters(odd.c_str(), "$(touch pwned2)"), 1);
    // A filter that tries to close a quote and run a command matches nothing and runs nothing.
    EXPECT_EQ(file_counters(odd.c_str(), "'; touch pwned3; '"), 0);
    EXPECT_FALSE(testkit::file_exists("pwned"));
    EXPECT_FALSE(testkit::file_exists("pwned2"));
    EXPECT_FALSE(testkit::file_exists("pwned3"));

    testkit::LogCapture cap;
    EXPECT_EQ(file_counters(nullptr, "x"), -1);
    EXPECT_TRUE(cap.contains("direct or  filter is null"));
    EXPECT_EQ(file_create(nullptr), -1);
    EXPECT_TRUE(cap.contains("[file_create]path is null"));
}

TEST(Files, DirectoriesAreMadeOrRefused) {
    testkit::TempDir dir;
    // Doubled and trailing slashes are accepted, and all three levels are made.
    std::string nested = dir.file("a/b//c/");
    EXPECT_EQ(create_directories(nested.c_str()), 0);
    EXPECT_TRUE(is_dir(dir.file("a/b/c")));
    // An existing directory counts as success.
    EXPECT_EQ(create_directory(dir.file("a").c_str()), 0);  // exists already

    testkit::write_file(dir.file("plain"), "x");
    testkit::LogCapture cap;
    // A regular file in the way is an error for both forms. A missing parent is an error for
    // create_directory, which does not make parents.
    EXPECT_EQ(create_directory(dir.file("plain").c_str()), -1);
    EXPECT_TRUE(cap.contains("Error creating directory"));
    EXPECT_EQ(create_directories(dir.file("plain/below").c_str()), -1);
    EXPECT_EQ(create_directory(dir.file("no/parent").c_str()), -1);
}

// ---- text helpers

TEST(Text, PathExtraction) {
    struct Case {
        const char *full, *dir;
    };
    // Everything up to and including the last '/' is kept; a name with no slash gives "./".
    const Case cases[] = {
        {"/home/root/backup/backup.tar", "/home/root/backup/"},
        {"backup.tar", "./"},
        {"/x", "/"},
        {"a/", "a/"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(path_extraction(std::string_view(c.full)), c.dir) << c.full;
        char out[32];
        ASSERT_EQ(path_extraction(c.full, out, sizeof out), 0);
        EXPECT_STREQ(out, c.dir);
    }
    char small[4] = "##";
    // "/a/b/" needs 6 bytes with its zero but small has 4, so the call fails and leaves "##".
    EXPECT_EQ(path_extraction("/a/b/c", small, sizeof small), -1);
    EXPECT_STREQ(small, "##");
}

TEST(Text, CharFilterAndVersionExtract) {
    tavo_log_level_set(TAVO_LOG_INFO);
    EXPECT_EQ(string_char_filter(std::string_view("12:34:56"), ':'), "123456");
    char dest[8];
    memset(dest, '#', sizeof dest);
    // Returns 3, the number of characters kept.
    EXPECT_EQ(string_char_filter("a-b-c", dest, sizeof dest, '-'), 3);
    EXPECT_EQ(std::string(dest, 4), "abc#");  // no terminator of its own
    memset(dest, '#', sizeof dest);
    // Eight kept characters with a dest size of 8 are refused with -1 before anything is written.
    EXPECT_EQ(string_char_filter("abcdefgh", dest, sizeof dest, '-'), -1);
    EXPECT_EQ(dest[0], '#');

    struct Case {
        const char *text, *suffix, *version, *log;
    };
    // The version lies between a 'V' and the suffix after it; "fw_V20.bin_V9.bin" gives 20. The
    // last case needs 10 bytes for "123456789" and its zero, but out has 8.
    const Case cases[] = {
        {"host_V1.2.3.tar.gz", ".tar.gz", "1.2.3", "version extract is 1.2.3"},
        {"fw_V20.bin_V9.bin", ".bin", "20", "version extract is 20"},
        {"host_1.2.3.tar.gz", ".tar.gz", nullptr, "Have not V or suffix,source:host_1.2.3"},
        {"host_V1.2.3", ".tar.gz", nullptr, "Have not V or suffix"},
        {"host_V.tar.gz", ".tar.gz", nullptr, "version extract fail ,source:host_V.tar.gz"},
        {".tar.gz_V1", ".tar.gz", nullptr, "version extract fail"},
        {"host_V123456789.tar.gz", ".tar.gz", nullptr, "version extract fail"},  // out too small
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        testkit::LogCapture cap;
        // "#" marks out, so a failed call can be seen to leave it unchanged.
        char out[8] = "#";
        int r = version_extract_in_string(c.text, out, sizeof out, c.suffix);
        if (c.version) {
            EXPECT_EQ(r, 0);
            EXPECT_STREQ(out, c.version);
        } else {
            EXPECT_EQ(r, -1);
            EXPECT_STREQ(out, "#");
        }
        EXPECT_TRUE(cap.contains(c.log));
    }
    // A null output buffer is refused.
    EXPECT_EQ(version_extract_in_string("V1.bin", nullptr, 8, ".bin"), -1);
}

TEST(Text, TimeInfoCountsFieldsRead) {
    struct Case {
        const char *text;
        int read, month, day, hour, minute;
    };
    // The result counts the fields read in order, month, day, hour and minute, stopping at the
    // first field that does not parse, and unread fields keep -1. A month too large for int reads
    // nothing.
    const Case cases[] = {
        {"3月15日4时30分", 4, 3, 15, 4, 30},
        {" 12月 1日 0时 5分", 4, 12, 1, 0, 5},
        {"12月1日", 2, 12, 1, -1, -1},
        {"12月x日", 1, 12, -1, -1, -1},
        {"12/1", 1, 12, -1, -1, -1},
        {"99999999999月1日", 0, -1, -1, -1, -1},
        {"", 0, -1, -1, -1, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        int m = -1, d = -1, h = -1, mi = -1;
        EXPECT_EQ(extract_time_info(c.text, &m, &d, &h, &mi), c.read);
        EXPECT_EQ(m, c.month);
        EXPECT_EQ(d, c.day);
        EXPECT_EQ(h, c.hour);
        EXPECT_EQ(mi, c.minute);
    }
    int x;
    // Null text gives -2, distinct from 0 fields read.
    EXPECT_EQ(extract_time_info(nullptr, &x, &x, &x, &x), -2);
}

TEST(Text, PrintUnformattedKeepsTextAndCopesWithNull) {
    cJSON *obj = cJSON_Parse(R"({ "k" : [1, "a\u00e9"], "n": null })");
    ASSERT_NE(obj, nullptr);
    // Whitespace is removed, and the non-ASCII character is printed as UTF-8 rather than escaped.
    EXPECT_EQ(print_unformatted(obj), "{\"k\":[1,\"a\u00e9\"],\"n\":null}");
    cJSON_Delete(obj);
    // Null gives an empty string rather than failing.
    EXPECT_EQ(print_unformatted(nullptr), "");
}

TEST(Text, ArrayLookupAndNumericCompare) {
    cJSON *arr = cJSON_Parse(R"(["a", 1, "b", null, "b"])");
    ASSERT_NE(arr, nullptr);
    // Returns the index of the first matching string element, 2 rather than the duplicate at 4.
    // The number 1 does not match "1", and a non-array or null argument gives -1.
    EXPECT_EQ(array_contains_string(arr, "b"), 2);
    EXPECT_EQ(array_contains_string(arr, "a"), 0);
    EXPECT_EQ(array_contains_string(arr, "1"), -1);
    EXPECT_EQ(array_contains_string(arr, nullptr), -1);
    cJSON *obj = cJSON_Parse(R"({"k":"b"})");
    EXPECT_EQ(array_contains_string(obj, "b"), -1);
    EXPECT_EQ(array_contains_string(nullptr, "b"), -1);
    cJSON_Delete(arr);
    cJSON_Delete(obj);

    struct Case {
        const char *a, *b;
        int r;
    };
    // Compares by numeric value, not as text: "10" is greater than "9", "007" equals "7",
    // "3000000000" beyond 32-bit int range is still greater than "1", and "abc" compares equal to
    // "0".
    const Case cases[] = {{"10", "9", 1},  {"007", "7", 0},        {"-1", "0", -1},
                          {"abc", "0", 0}, {"3000000000", "1", 1}, {"20231201", "20240101", -1}};
    for (const auto &c : cases) EXPECT_EQ(compare_numeric_strings(c.a, c.b), c.r) << c.a << c.b;
    // Null input gives -2, outside the -1, 0 and 1 of a comparison.
    EXPECT_EQ(compare_numeric_strings(nullptr, "1"), -2);
}
