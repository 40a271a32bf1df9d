// A misbehaving plug-in for the loader's tests: the input text picks the fault. It exports
// hex_to_json only, so json_to_hex is a missing symbol.
#include <cstring>

extern "C" __attribute__((visibility("default"))) int hex_to_json(const char *input, char *output) {
    if (strcmp(input, "neg") == 0) return -7;
    if (strcmp(input, "notjson") == 0) {
        strcpy(output, "hello, world");
        return 12;
    }
    if (strcmp(input, "one") == 0) {  // 1 for success
        strcpy(output, "{\"a\":1}");
        return 1;
    }
    if (strcmp(input, "withterm") == 0) {  // the length counting the terminator
        strcpy(output, "{\"a\":2}");
        return 8;
    }
    if (strcmp(input, "liar") == 0) {  // claims more than any output space
        strcpy(output, "{}");
        return 1 << 20;
    }
    if (strcmp(input, "zero") == 0) {
        strcpy(output, "{\"ok\":1}");
        return 0;
    }
    if (strcmp(input, "big") == 0) {  // a 6000-byte JSON text
        output[0] = '"';
        memset(output + 1, 'x', 5998);
        output[5999] = '"';
        output[6000] = '\0';
        return 6000;
    }
    return -1;
}
