// Conversion between a device model's binary frames and JSON through the model's plug-in
// library "lib<mid>.so" in the library directory, loaded afresh for every call so that a
// replaced library takes effect at once.
#pragma once

#include <cstddef>
#include <string>

// Both return, on success, the length of the JSON text now in `output` (terminated), or 0 when
// the plug-in returned 0; the plug-in's negative result unchanged; or -1 when the model id is not
// valid, the library or its symbol cannot be loaded, the plug-in's positive result is larger than
// the space it was given, or its output is not JSON or does not fit `output_size` bytes including
// the terminator. `output` is left untouched unless the call succeeds.
// -2 for a null argument or an `output_size` of 0.
int hex_to_json(const char *mid, const char *input, char *output, size_t output_size);
int json_to_hex(const char *mid, const char *input, char *output, size_t output_size);

// A model id names a file: 1..15 characters of [0-9A-Za-z_].
bool tavo_mid_valid(const char *mid);

// The plug-in C ABI: every entry point takes a terminated input text and writes a terminated
// output text into a caller buffer, returning the output length (or 0) on success and a negative
// value on failure.
extern "C" {
typedef int (*tavo_plugin_fn)(const char *input, char *output);
}
