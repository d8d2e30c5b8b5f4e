// SPDX-License-Identifier: GPL-2.0-or-later
// The parameters of a search request (q, limit, offset, page) read from a
// URL's query string and checked: one clear reason for the first that is
// refused. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct QelSearchParams {
  std::string q;
  std::uint32_t limit = 10;
  std::uint32_t offset = 0;
  std::uint32_t page = 1;  // of the page: 1 for the first
  // The last word of q is still being typed: it matches the words it
  // begins too ("sqlit" finds sqlite3). The page's script asks for it.
  bool prefix = false;
};

inline constexpr std::size_t kMaxQueryBytes = 1024;
inline constexpr std::uint32_t kMaxLimit = 100;
inline constexpr std::uint32_t kMaxOffset = 10'000;
// Results on a page of the search page.
inline constexpr std::uint32_t kPageSize = 10;

// The value of `name` in the query string `query` ("a=1&b=x%20y"),
// %-decoded and with '+' as a blank; whether it was there.
bool qelQueryValue(const std::string& query, const std::string& name, std::string& value);

// The parameters of the API's search (q required; limit 1 to 100; offset 0
// to 10,000; prefix 0 or 1): "" and `out` set, or the reason for a 400
// answer.
std::string qelReadApiParams(const std::string& query, QelSearchParams& out);
// The parameters of the search page (q may be absent or empty: the empty
// page; page 1 to the page that reaches offset 10,000): as above.
std::string qelReadPageParams(const std::string& query, QelSearchParams& out);

// `text` %-encoded for a query string (letters, digits and -_.~ as they are).
std::string qelUrlEncode(const std::string& text);
