// The simulators' command-line helper.
#pragma once

#include <cstdlib>
#include <string>

// The word after the option at argv[i], moving i onto it; when the option is the last word,
// prints the usage text and leaves with status 1.
inline std::string option_value(int argc, char **argv, int &i, void (*usage)()) {
    if (i + 1 >= argc) {
        usage();
        std::exit(1);
    }
    return argv[++i];
}
