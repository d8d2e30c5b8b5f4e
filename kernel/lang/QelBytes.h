// SPDX-License-Identifier: GPL-2.0-or-later
// Fixed-width values in the byte strings of the files on disk, in the
// machine's order (little-endian on every machine the system runs on), for
// the formats of the indexes. Pure functions; any thread.
#pragma once

#include <cstring>
#include <string>

// Appends the bytes of `v` to `out`.
template <class T>
void qelPutBytes(std::string& out, T v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}
// The value whose bytes begin at `p`.
template <class T>
T qelGetBytes(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
