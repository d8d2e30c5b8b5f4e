// SPDX-License-Identifier: GPL-2.0-or-later
// QelSearchPage: the files found and read, the view turned into mustache's
// data.
#include "search/QelSearchPage.h"

#include <cmath>
#include <cstdio>
#include <optional>

#include "kernel/config/QelHome.h"
#include "kernel/lang/QelException.h"
#include "kernel/os/QelFile.h"
#include "kernel/os/QelOsProcess.h"

namespace {

using kainjow::mustache::data;

// The file `name`: $QEL_HOME/search/<name>, else etc/search/<name> beside
// the programs (../etc of bin/, or etc/ of the folder).
std::string readSearchFile(const std::string& name) {
  // The folders are tried in order and the first file found wins, so one under $QEL_HOME/search
  // overrides the ones shipped beside the programs.
  const std::string program = osProgramDirectory();
  for (const std::string& dir :
       {qelHomePath("search"), program + "/../etc/search", program + "/etc/search"}) {
    std::optional<QelFile> f = QelFile::openIfExists(dir + "/" + name, QelFile::readOnly);
    if (f) return f->readAll();
  }
  throw QelExcFatal("Search", kErrConfigFile,
                    "the search page's file " + name + " is neither in " + qelHomePath("search") +
                        " nor in " + program + "/../etc/search");
}

// Page 1 carries no page parameter, so its link is just the query; page 3 appends "&page=3".
std::string pageHref(const std::string& q, std::uint32_t page) {
  std::string href = "/?q=" + qelUrlEncode(q);
  if (page > 1) href += "&page=" + std::to_string(page);
  return href;
}

}  // namespace

// Only the template is checked, once at load, so a broken one stops startup instead of failing
// each render; the script and style are returned as read.
QelSearchFiles qelLoadSearchFiles() {
  QelSearchFiles files{readSearchFile("page.mustache"), readSearchFile("search.js"),
                       readSearchFile("search.css")};
  kainjow::mustache::mustache check(files.page);
  if (!check.is_valid()) {
    throw QelExcFatal(
        "Search", kErrConfigFile,
        "the search page's template page.mustache does not parse: " + check.error_message());
  }
  return files;
}

QelSearchPage::QelSearchPage(const QelSearchFiles& files) : page_(files.page) {}

std::string QelSearchPage::render(const QelPageView& view) {
  data d;
  d.set("index", view.indexName);
  d.set("q", view.params.q);
  // The title is "Search <index>" with no query, else the query put before it with a dash.
  d.set("pageTitle", view.params.q.empty() ? "Search " + view.indexName
                                           : view.params.q + " – Search " + view.indexName);
  if (!view.error.empty()) d.set("error", view.error);
  if (view.answer) {
    const QelSearchAnswer& a = *view.answer;
    d.set("searched", true);
    // Counted in 64 bits: offset 20 with 10 hits shows "21–30"; with no hits, "0".
    const std::uint64_t first = view.params.offset + 1;
    const std::uint64_t last = view.params.offset + a.hits.size();
    d.set("shown", a.hits.empty() ? std::string("0")
                                  : qelWithSeparators(first) + "–" + qelWithSeparators(last));
    d.set("estimated", qelWithSeparators(a.estimated));
    // Only an estimate of exactly 1 takes the singular.
    d.set("results", std::string(a.estimated == 1 ? "result" : "results"));
    // The time is shown to one decimal: 3.456 ms becomes "3.5".
    char ms[32];
    std::snprintf(ms, sizeof ms, "%.1f", a.milliseconds);
    d.set("ms", std::string(ms));
    data hits(data::type::list);
    for (const QelSearchHitOut& h : a.hits) {
      data hit;
      hit.set("rank", std::to_string(h.rank));
      hit.set("url", h.url);
      // Only web addresses become links: a "javascript:" URL of a
      // document stays text.
      const bool web =
          h.url.starts_with("http://") || h.url.starts_with("https://") || h.url.starts_with("/");
      if (web) hit.set("href", h.url);
      // A hit without a title shows its URL instead.
      hit.set("title", h.title.empty() ? h.url : h.title);
      hit.set("percent", std::to_string(h.percent));
      hit.set("snippet", h.snippet);
      hits.push_back(hit);
    }
    d.set("hits", hits);
    d.set("hasHits", !a.hits.empty());
    data notices(data::type::list);
    for (const std::string& n : a.notices) notices.push_back(n);
    // Each left-out shard becomes a notice after the search's own ones, so the template shows both
    // through one list.
    for (const auto& m : a.missingShards) {
      notices.push_back("Shard " + m.address +
                        " did not answer: these results leave out the documents it holds.");
    }
    d.set("notices", notices);
    const std::uint32_t page = view.params.page;
    // A previous link appears only after the first page; the next link depends on hasNext, which
    // the caller decides.
    if (page > 1) d.set("prev", pageHref(view.params.q, page - 1));
    if (view.hasNext) d.set("next", pageHref(view.params.q, page + 1));
  }
  return page_.render(d);
}

// A comma goes before every digit whose remaining count is a multiple of three: 1234567 gives
// "1,234,567", with commas before the 2 and the 5; numbers under 1000 are unchanged.
std::string qelWithSeparators(std::uint64_t n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}
