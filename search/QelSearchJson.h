// SPDX-License-Identifier: GPL-2.0-or-later
// The API's answers as JSON through nlohmann-json: a search's answer, an
// error, the list of indexes. Strings that are not valid UTF-8 (a
// document's title may be anything) have their bad bytes replaced by
// U+FFFD rather than failing the answer. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "search/QelIndexReader.h"
#include "search/QelSearchParams.h"

// {"query","offset","limit","estimatedTotalHits","processingTimeMs","hits":[...],"notices":[...]}
std::string qelAnswerJson(const QelSearchParams& params, const QelSearchAnswer& answer);
// {"error": message}
std::string qelErrorJson(const std::string& message);
// {"indexes":[{"name","engine","language","webspace","documents"}]}
std::string qelIndexesJson(const QelIndexSource& source, std::uint64_t documents);
