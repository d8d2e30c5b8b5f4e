// SPDX-License-Identifier: GPL-2.0-or-later
// QelContentHash: the 128-bit hash that tells whether a document's content
// changed (XXH3-128 of xxHash: fast enough that hashing costs far less than
// reading the file). A value type; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

struct QelContentHash {
  std::array<std::uint8_t, 16> bytes{};

  static QelContentHash of(std::string_view content);
  // The 16 bytes as kept in the store; nothing when `raw` is not 16 bytes.
  static QelContentHash fromBytes(std::string_view raw, bool* ok);
  std::string_view view() const {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
  }
  // 32 lowercase hexadecimal digits.
  std::string hex() const;
  bool operator==(const QelContentHash&) const = default;
};
