// Messages of the lighting subsystem, each gated by one bit of its one-byte debug mask and printed
// with the host's time stamp: errors "[func]...", log "[LUMASET]...", hex dumps, "[LU_CJSON]...".
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/tavo_log.h"

inline constexpr uint8_t LU_DEBUG_ERROR = 0x01;
inline constexpr uint8_t LU_DEBUG_LOG = 0x02;
inline constexpr uint8_t LU_DEBUG_HEX = 0x04;
inline constexpr uint8_t LU_DEBUG_JSON = 0x08;

void lu_print(uint8_t bit, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// `prefix` then "%02x " for each byte, gated by the hex bit.
void lu_hex(const char *prefix, const void *bytes, size_t len);

#define LU_ERR(fmt, ...) lu_print(LU_DEBUG_ERROR, "[%s]" fmt, __func__, ##__VA_ARGS__)
#define LU_LOG(fmt, ...) lu_print(LU_DEBUG_LOG, "[LUMASET]" fmt, ##__VA_ARGS__)
#define LU_JSON(fmt, ...) lu_print(LU_DEBUG_JSON, "[LU_CJSON]" fmt, ##__VA_ARGS__)
