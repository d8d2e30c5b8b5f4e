// SPDX-License-Identifier: GPL-2.0-or-later
// The version of the indexer and its tools (set by the build, in one place).
#pragma once

#ifndef QEL_VERSION
#define QEL_VERSION "unknown"
#endif

inline constexpr const char* kQelVersion = QEL_VERSION;
