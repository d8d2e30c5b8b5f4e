// SPDX-License-Identifier: GPL-2.0-or-later
// CRC-32C (the Castagnoli polynomial of iSCSI and ext4), the checksum of the
// journal's frames and of the files that are read whole. Uses the
// processor's crc32 instruction where there is one (SSE 4.2), else a
// slicing-by-8 table. Pure; any thread may call it.
#pragma once

#include <cstddef>
#include <cstdint>

// The CRC-32C of `length` bytes, continuing from `crc` (0 to begin).
std::uint32_t qelCrc32c(const void* data, std::size_t length, std::uint32_t crc = 0);
// The table version alone, so that tests can hold the two against each other.
std::uint32_t qelCrc32cPortable(const void* data, std::size_t length, std::uint32_t crc = 0);
