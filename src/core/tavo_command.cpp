#include "tavo_command.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "tavo_log.h"
#include "tavo_platform.h"

namespace {

bool guard(std::string_view command) {
    std::string why = tavo_command_refusal(command);
    if (why.empty()) return true;
    TAVO_LOGW("sandbox refused command (%s): %.*s", why.c_str(), int(command.size()),
              command.data());
    return false;
}

// popen, read in pieces of up to 127 characters, pclose; returns the exit status or -1.
int run_shell(std::string_view command, std::string *out, const char *caller) {
    if (!guard(command)) return -1;
    std::string cmd(command);
    // "kill" is a shell builtin, so PATH alone would not reach its stand-in.
    if (tavo_sandboxed())
        cmd = "kill() { " + tavo_shell_quote(tavo_root() + "/bin/kill") + " \"$@\"; }; " + cmd;
    FILE *fp = popen(cmd.c_str(), "r");
    if (!fp) return -1;
    char piece[128];
    while (fgets(piece, sizeof piece, fp))
        if (out) out->append(piece);
    int status = pclose(fp);
    int code = (status != -1 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
    if (code != 0)
        tavo_log_plain("[%s]-------- close fail %d ,cmd :%.*s----------!!!!! \n", caller, status,
                       int(command.size()), command.data());
    return code;
}

}  // namespace

std::optional<std::string> tavo_executeCommand(std::string_view command) {
    std::string out;
    if (run_shell(command, &out, __func__) == -1 && out.empty()) return std::nullopt;
    if (out.empty()) return std::nullopt;
    return out;
}

int tavo_executeCommand_nonret(std::string_view command) {
    return run_shell(command, nullptr, __func__);
}

namespace {

int run_argv(const std::vector<std::string> &argv, std::string *output, std::string_view input,
             const std::vector<std::string> *env, unsigned long long fsize = 0) {
    if (argv.empty()) return -1;
    std::string joined;
    for (const auto &a : argv) joined += tavo_shell_quote(a) + " ";
    if (!guard(joined)) return -1;

    // Built before the fork: a child of a threaded process may not allocate (another thread may
    // have held the allocator's lock at the fork).
    std::vector<char *> args;
    args.reserve(argv.size() + 1);
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    // The child's environment: the process's own less the names `env` replaces, then `env`.
    std::vector<char *> envp;
    if (env) {
        for (char **e = environ; *e; ++e) {
            std::string_view cur(*e);
            bool replaced = false;
            for (const auto &x : *env) {
                size_t eq = x.find('=');
                if (eq != std::string::npos && cur.size() > eq &&
                    cur.substr(0, eq + 1) == std::string_view(x).substr(0, eq + 1))
                    replaced = true;
            }
            if (!replaced) envp.push_back(*e);
        }
        for (const auto &x : *env) envp.push_back(const_cast<char *>(x.c_str()));
        envp.push_back(nullptr);
    }

    // Close-on-exec, so a command started meanwhile by another thread does not inherit the
    // write end and keep this reader waiting.
    int pipefd[2], infd[2];
    const bool feed = !input.empty();
    if (output && pipe2(pipefd, O_CLOEXEC) != 0) return -1;
    // A socket rather than a pipe: a child that ends before reading must not raise SIGPIPE here.
    if (feed && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, infd) != 0) {
        if (output) {
            close(pipefd[0]);
            close(pipefd[1]);
        }
        return -1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        if (output) {
            close(pipefd[0]);
            close(pipefd[1]);
        }
        if (feed) {
            close(infd[0]);
            close(infd[1]);
        }
        return -1;
    }
    if (pid == 0) {
        // dup2 clears close-on-exec on the copy; both pipe ends close at the exec.
        if (output) dup2(pipefd[1], STDOUT_FILENO);
        if (feed) dup2(infd[0], STDIN_FILENO);
        if (fsize > 0) {
            // a file grown past the limit ends the child (SIGXFSZ, never ignored here)
            rlimit lim{fsize, fsize};
            if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(126);
            signal(SIGXFSZ, SIG_DFL);
        }
        if (env)
            execvpe(args[0], args.data(), envp.data());
        else
            execvp(args[0], args.data());
        _exit(127);
    }
    if (feed) {
        // Written whole before reading: the input fits the socket buffer, so this cannot block.
        close(infd[0]);
        size_t off = 0;
        while (off < input.size()) {
            ssize_t n = send(infd[1], input.data() + off, input.size() - off, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            off += size_t(n);
        }
        close(infd[1]);
    }
    if (output) {
        close(pipefd[1]);
        char buf[512];
        ssize_t n;
        while ((n = read(pipefd[0], buf, sizeof buf)) > 0) output->append(buf, size_t(n));
        close(pipefd[0]);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int tavo_run_argv(const std::vector<std::string> &argv, std::string *output,
                  std::string_view input) {
    return run_argv(argv, output, input, nullptr);
}

int tavo_run_argv_env(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                      std::string *output) {
    return run_argv(argv, output, {}, &env);
}

int tavo_stop_program(const std::string &name) {
    if (name.empty() || name.size() > 64 ||
        name.find_first_not_of(
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.-") !=
            std::string::npos ||
        name[0] == '-') {
        TAVO_LOGW("program name '%s' refused", name.c_str());
        return -1;
    }
    std::string out;
    if (tavo_run_argv({"pidof", name}, &out) != 0) return 0;  // none runs
    int count = 0;
    size_t pos = 0;
    while ((pos = out.find_first_of("0123456789", pos)) != std::string::npos) {
        size_t end = out.find_first_not_of("0123456789", pos);
        std::string pid = out.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end;
        // An id of the right size, never 0 or 1 (kill would reach a group or init).
        if (pid.size() > 9 || std::stol(pid) < 2) continue;
        if (tavo_run_argv({"kill", pid}) == 0) ++count;
    }
    return count;
}

int tavo_run_argv_fsize(const std::vector<std::string> &argv, unsigned long long max_file_bytes,
                        std::string *output) {
    return run_argv(argv, output, {}, nullptr, max_file_bytes);
}
