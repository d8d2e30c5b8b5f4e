// SPDX-License-Identifier: GPL-2.0-or-later
// The search request's parameters: decoding and the checks of each.
#include "search/QelSearchParams.h"

#include <charconv>

#include "kernel/lang/QelPercent.h"
#include "kernel/lang/QelUtf8.h"

namespace {

// The value of a hex digit, or -1 for any other character, so that decode accepts a '%' only when
// two real hex digits follow it.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // The '+' test looks only at the input, so a '+' that decoding produces is kept as a '+'.
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
               hexValue(text[i + 2]) >= 0) {
      // For example, "%2B" gives 2*16+11 = 43, a '+'. A '%' without two hex digits after it, as in
      // "50%" or "%zz", is copied unchanged by the else branch.
      out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// A whole number from `min` to `max`, or a reason naming `name`.
std::string numberOf(const std::string& query, const char* name, std::uint32_t min,
                     std::uint32_t max, std::uint32_t& out) {
  std::string text;
  // An absent parameter is no error: "" is returned and `out` keeps its default.
  if (!qelQueryValue(query, name, text)) return "";
  std::uint64_t n = 0;
  const char* end = text.data() + text.size();
  // Parsing into 64 bits lets values beyond the 32-bit range be refused against `max` before
  // narrowing. A leading sign ("-1" or "+1") gives invalid_argument.
  auto [at, ec] = std::from_chars(text.data(), end, n);
  const std::string range = std::to_string(min) + " to " + std::to_string(max);
  // Trailing text ("10x") stops `at` before `end`, and "limit=" is empty; both get the "whole
  // number" reason.
  if (text.empty() || ec == std::errc::invalid_argument || at != end) {
    return std::string(name) + " must be a whole number from " + range;
  }
  // For example, limit=500 gives "limit must be from 1 to 100".
  if (ec == std::errc::result_out_of_range || n < min || n > max) {
    return std::string(name) + " must be from " + range;
  }
  out = static_cast<std::uint32_t>(n);
  return "";
}

std::string queryOf(const std::string& query, bool required, std::string& q) {
  const bool present = qelQueryValue(query, "q", q);
  // The API refuses both an absent q and "q="; the page passes required=false and shows its empty
  // page instead.
  if (required && (!present || q.empty())) return "q is missing or empty; give the words to find";
  // The length is taken after decoding and is checked before UTF-8.
  if (q.size() > kMaxQueryBytes) {
    return "q is " + std::to_string(q.size()) + " bytes long; at most " +
           std::to_string(kMaxQueryBytes) + " are taken";
  }
  if (!qelIsValidUtf8(q)) return "q is not valid UTF-8";
  return "";
}

}  // namespace

bool qelQueryValue(const std::string& query, const std::string& name, std::string& value) {
  std::size_t at = 0;
  // Using <= means an empty query or a trailing '&' still tests one empty pair. The first pair
  // whose decoded name matches wins, so "q=a&q=b" gives "a".
  while (at <= query.size()) {
    std::size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(at, end - at);
    const std::size_t eq = pair.find('=');
    if (decode(pair.substr(0, eq)) == name) {
      value = eq == std::string::npos ? "" : decode(pair.substr(eq + 1));
      return true;
    }
    at = end + 1;
  }
  return false;
}

std::string qelReadApiParams(const std::string& query, QelSearchParams& out) {
  // Each check runs only if the one before it passed, so the reason returned is for the first
  // refused parameter.
  std::string why = queryOf(query, true, out.q);
  if (why.empty()) why = numberOf(query, "limit", 1, kMaxLimit, out.limit);
  if (why.empty()) why = numberOf(query, "offset", 0, kMaxOffset, out.offset);
  std::uint32_t prefix = 0;
  if (why.empty()) why = numberOf(query, "prefix", 0, 1, prefix);
  out.prefix = prefix == 1;
  return why;
}

std::string qelReadPageParams(const std::string& query, QelSearchParams& out) {
  std::string why = queryOf(query, false, out.q);
  // 10,000 / 10 + 1 = 1001, and page 1001 gives offset (1001 - 1) * 10 = 10,000, exactly
  // kMaxOffset.
  if (why.empty()) why = numberOf(query, "page", 1, kMaxOffset / kPageSize + 1, out.page);
  // Limit and offset are set even when a reason is returned.
  out.limit = kPageSize;
  out.offset = (out.page - 1) * kPageSize;
  return why;
}

std::string qelUrlEncode(const std::string& text) { return qelPercentEncode(text); }
