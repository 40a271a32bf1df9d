// Internals of the logger shared by its files: escaping and the flood limiter.
#pragma once

#include <cstdint>
#include <string>

namespace tavo::log_detail {

// The source named by this thread's innermost tavo_log_source_scope ("" outside any).
const std::string &current_source();

// Whether a line of `letter` from call site (func, line) attributed to `source` is written now.
// Summary lines that became due (complete lines, stamp and newline included) are appended to
// `before`; the caller writes them ahead of its own line.
bool flood_admit(char letter, const char *func, int line, const std::string &source,
                 std::string &before);

// Turns control bytes in `s` from `from` on into escapes, except the line ends that close it,
// so text logged inside a line can never start another.
void escape_controls(std::string &s, size_t from);

// The limiter's clock (tavo_log_flood_clock_set), in milliseconds; the folding of repeated lines
// reads it too.
int64_t log_now_ms();

}  // namespace tavo::log_detail
