// SPDX-License-Identifier: GPL-2.0-or-later
// UTF-8 as the system takes it: no overlong forms, no surrogates, nothing
// past U+10FFFF. The one decoder, used by the text a document becomes and by
// the search service's check of a query. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>

// The length of the valid UTF-8 sequence at `at` of `text` (1 to 4), or 0
// when the bytes there are not one.
std::size_t qelUtf8SequenceAt(const std::string& text, std::size_t at);
// Whether `text` is valid UTF-8 as a whole.
bool qelIsValidUtf8(const std::string& text);
// `text` with every byte that starts no valid sequence replaced by U+FFFD.
std::string qelValidUtf8(const std::string& text);
