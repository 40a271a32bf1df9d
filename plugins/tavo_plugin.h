/* The C ABI of a model plug-in lib<mid>.so, as the host loads it.
 *
 * Every entry point takes a terminated input text and writes a terminated output text into a
 * buffer owned by the caller, whose size it is not told: each plug-in documents the longest
 * output it ever writes. The result is the length of the output (or 0) on success and a negative
 * value on failure; on failure the output buffer holds nothing useful.
 *
 *   hex_to_json      binary status (base64 in JSON) -> JSON status
 *   json_to_hex      JSON command                   -> binary command (base64 in JSON)
 *   json_to_rawjson  JSON status or command         -> the model's raw register JSON
 *   rawjson_to_json  raw register JSON              -> JSON status
 */
#ifndef TAVO_PLUGIN_H
#define TAVO_PLUGIN_H

#ifdef __cplusplus
extern "C" {
#endif

#define TAVO_PLUGIN_EXPORT __attribute__((visibility("default")))

TAVO_PLUGIN_EXPORT int hex_to_json(const char *input, char *output);
TAVO_PLUGIN_EXPORT int json_to_hex(const char *input, char *output);
TAVO_PLUGIN_EXPORT int json_to_rawjson(const char *input, char *output);
TAVO_PLUGIN_EXPORT int rawjson_to_json(const char *input, char *output);

#ifdef __cplusplus
}
#endif

#endif
