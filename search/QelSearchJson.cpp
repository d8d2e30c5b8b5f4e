// SPDX-License-Identifier: GPL-2.0-or-later
// The API's JSON answers.
#include "search/QelSearchJson.h"

#include <cmath>
#include <nlohmann/json.hpp>

namespace {
std::string dump(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace

std::string qelAnswerJson(const QelSearchParams& params, const QelSearchAnswer& answer) {
  nlohmann::json hits = nlohmann::json::array();
  for (const QelSearchHitOut& h : answer.hits) {
    hits.push_back({{"rank", h.rank},
                    {"id", h.id},
                    {"url", h.url},
                    {"title", h.title},
                    {"percent", h.percent},
                    {"snippet", h.snippet}});
  }
  // processingTimeMs is rounded to three decimals: 12.34567 ms becomes 12345.67, rounds to 12346
  // and divides back to 12.346.
  nlohmann::json j = {{"query", params.q},
                      {"offset", params.offset},
                      {"limit", params.limit},
                      {"estimatedTotalHits", answer.estimated},
                      {"processingTimeMs", std::round(answer.milliseconds * 1000) / 1000},
                      {"hits", std::move(hits)},
                      {"notices", answer.notices}};
  // The key appears only when a shard was left out, and it carries each shard's address alone; why
  // and failedNow are not sent.
  if (!answer.missingShards.empty()) {
    nlohmann::json missing = nlohmann::json::array();
    for (const auto& m : answer.missingShards) missing.push_back(m.address);
    j["missingShards"] = std::move(missing);
  }
  return dump(j);
}

std::string qelErrorJson(const std::string& message) { return dump({{"error", message}}); }

// The list always holds exactly the one source given, and its engine is always "text".
std::string qelIndexesJson(const QelIndexSource& source, std::uint64_t documents) {
  nlohmann::json one = {{"name", source.name},
                        {"engine", "text"},
                        {"language", source.language},
                        {"webspace", source.webspace},
                        {"documents", documents}};
  return dump({{"indexes", nlohmann::json::array({one})}});
}
