// The wall-clock seam. Everything whose behaviour depends on the local time of day (schedules,
// the planned restart, the host start record) reads the clock here, so tests can set it and
// step it without sleeping. Local time is always UTC+8: epoch seconds plus 28800, broken down
// with the system's local-time conversion.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>

inline constexpr time_t TAVO_LOCAL_OFFSET_S = 28800;

// Wall-clock epoch seconds. In a sandbox (TAVO_ROOT set) TAVO_CLOCK_OFFSET seconds are added,
// so a sandboxed daemon can be put near a minute boundary; an appliance never reads it.
time_t tavo_clock_now();
// Milliseconds of a clock that never steps (CLOCK_MONOTONIC unless a test replaces it).
int64_t tavo_clock_mono_ms();

// `epoch` + 28800 broken down; tavo_clock_local() is the same for now.
struct tm tavo_clock_local_at(time_t epoch);
struct tm tavo_clock_local();
// The inverse: the epoch seconds of a UTC+8 broken-down time (fields are normalised, so a day
// or minute beyond its range rolls over).
time_t tavo_clock_epoch_of(struct tm local);

// Tests: replace the wall clock and the monotonic clock; null restores the real ones.
void tavo_clock_set(std::function<time_t()> wall, std::function<int64_t()> mono);
// Re-reads TAVO_CLOCK_OFFSET (tests that change the environment).
void tavo_clock_reload();
