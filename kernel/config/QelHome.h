// SPDX-License-Identifier: GPL-2.0-or-later
// The home directory of the system: $QEL_HOME when set, else the current
// directory. Configuration and indexes are found below it.
#pragma once

#include <cstddef>
#include <string>

// Absolute or relative path of the home directory, without a trailing slash.
std::string qelHomeDirectory();
// Path of `name` inside the home directory.
std::string qelHomePath(const std::string& name);

// The longest name of a webspace or an index, in bytes.
inline constexpr std::size_t kMaxFolderNameBytes = 64;
// Whether `name` may name a webspace or an index: one folder below the home
// (no '/', not "." or ".."), 1 to 64 bytes of ASCII letters, digits, '-',
// '_' and '.'. The one rule for every place that makes a path from a name.
bool qelValidFolderName(const std::string& name);
// Why `name` is refused ("" when it is valid): words for a line that names
// the key or option it came from.
std::string qelFolderNameProblem(const std::string& name);
