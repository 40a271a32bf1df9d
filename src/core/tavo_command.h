// The one command runner. Every shell command of the daemon goes through here so the sandbox
// guard sees it. Values from the network or from files are never pasted into a command unquoted:
// prefer tavo_run_argv, or quote with tavo_shell_quote.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Runs `command` with /bin/sh and returns its whole standard output; nullopt when the command
// cannot be started, is refused by the sandbox guard, or prints nothing. A non-zero exit status
// prints "[tavo_executeCommand]-------- close fail %d ,cmd :%s----------!!!!! " and the output
// is returned anyway.
std::optional<std::string> tavo_executeCommand(std::string_view command);
// The same, discarding the output. Returns the exit status, or -1 when it did not run.
int tavo_executeCommand_nonret(std::string_view command);

// Runs a program with an argument vector (no shell). Fills `output` with its standard output
// when given; a non-empty `input` becomes its standard input (a few kilobytes at most, such as
// the answer to a confirmation prompt). Returns the exit status, or -1 when it could not run or
// was refused.
int tavo_run_argv(const std::vector<std::string> &argv, std::string *output = nullptr,
                  std::string_view input = {});
// The same with `env` ("NAME=value" entries) added to the child's environment, replacing
// variables of the same name: a secret handed over this way never shows on a command line
// (ps, /proc/<pid>/cmdline) nor in the guard's log lines.
int tavo_run_argv_env(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                      std::string *output = nullptr);

// Ends every process called `name` (a plain program name) with SIGTERM: the ids "pidof" prints,
// each through "kill", so nothing depends on killall being installed. The count of processes
// signalled (0 when none runs), or -1 for a name that is not a plain program name.
int tavo_stop_program(const std::string &name);
// tavo_run_argv without input, the child unable to write any file beyond `max_file_bytes` (it is ended
// by SIGXFSZ on the attempt, which counts as -1): a second wall behind size checks made before.
int tavo_run_argv_fsize(const std::vector<std::string> &argv, unsigned long long max_file_bytes,
                        std::string *output = nullptr);
