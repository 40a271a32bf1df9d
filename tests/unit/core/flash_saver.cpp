// Saves numbers into the parameter store in a loop until it is killed:
//
//   flash_saver START KEYS FD
//
// For i = START, START+1, ... it saves "key_<i mod KEYS>" = i and, once the save has returned 0,
// writes "<i>\n" to file descriptor FD, so the killer knows which saves completed. The sandbox
// root comes from TAVO_ROOT.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/tavo_flash.h"
#include "core/tavo_log.h"
#include "core/tavo_platform.h"

int main(int argc, char **argv) {
    if (argc != 4) return 2;
    const long start = std::strtol(argv[1], nullptr, 10);
    const long keys = std::strtol(argv[2], nullptr, 10);
    const int fd = static_cast<int>(std::strtol(argv[3], nullptr, 10));
    if (keys <= 0) return 2;
    tavo_platform_init();
    tavo_log_set_sink([](std::string_view) {});
    const pid_t parent = getppid();
    for (long i = start; getppid() == parent; ++i) {
        std::string key = "key_" + std::to_string(i % keys);
        int32_t value = static_cast<int32_t>(i);
        if (tavo_info_save(key.c_str(), &value, sizeof value, TYPE_NUMBER) != 0) return 1;
        std::string line = std::to_string(i) + "\n";
        if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
    }
    return 0;
}
