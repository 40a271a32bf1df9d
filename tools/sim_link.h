// Where a simulator puts its pty link, and how it makes and removes it: only inside a sandbox
// root or at a path given on the command line, and never over something that is not a link of
// its own kind (as root, a real device node under /dev would otherwise be deleted).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// `given` when set, else $TAVO_ROOT + `rel`; "" (and a line on stderr) without either.
inline std::string sim_path(const char *prog, const std::string &given, const char *rel,
                            const char *option) {
    if (!given.empty()) return given;
    const char *root = std::getenv("TAVO_ROOT");
    if (root && *root) return std::string(root) + rel;
    std::fprintf(stderr,
                 "%s: TAVO_ROOT is not set: run it for a sandbox (TAVO_ROOT=DIR) or give %s PATH; "
                 "it never links under the machine's own /dev\n",
                 prog, option);
    return "";
}

// True when `path` is a symbolic link to a pseudo-terminal (the link an earlier run left).
inline bool sim_link_is_pty_link(const std::string &path) {
    char target[256];
    ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    if (n < 0) return false;
    target[n] = '\0';
    return std::strncmp(target, "/dev/pts/", 9) == 0;
}

// Links `path` to the pty `slave`. An old pty link there is replaced; anything else is left as it
// is and the link refused (-1, errno EEXIST).
inline int sim_link_make(const std::string &slave, const std::string &path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!sim_link_is_pty_link(path)) {
            errno = EEXIST;
            return -1;
        }
        ::unlink(path.c_str());
    }
    return ::symlink(slave.c_str(), path.c_str());
}

// Removes `path` only while it is still the link to `slave` made by this process.
inline void sim_link_remove(const std::string &slave, const std::string &path) {
    char target[256];
    ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    if (n < 0) return;
    target[n] = '\0';
    if (slave == target) ::unlink(path.c_str());
}

// Makes the FIFO `path`; an old FIFO there is replaced, anything else refused (-1, EEXIST).
inline int sim_fifo_make(const std::string &path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISFIFO(st.st_mode)) {
            errno = EEXIST;
            return -1;
        }
        ::unlink(path.c_str());
    }
    return ::mkfifo(path.c_str(), 0600);
}

// Removes `path` only while it is a FIFO.
inline void sim_fifo_remove(const std::string &path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) ::unlink(path.c_str());
}
