// SPDX-License-Identifier: GPL-2.0-or-later
// QelSearchPage: the search page rendered on the server from a mustache
// template that escapes what it prints ({{title}}); only the snippet, which
// our highlighter escaped, goes in triple braces. The files (the template,
// the script and the style sheet) come from $QEL_HOME/search/ when there,
// else from etc/search/ beside the programs, read once at the start. One
// QelSearchPage per worker thread (a parsed template is not shared); the
// files are const and shared.
#pragma once

#include <cstdint>
#include <kainjow/mustache.hpp>
#include <string>

#include "search/QelIndexReader.h"
#include "search/QelSearchParams.h"

struct QelSearchFiles {
  std::string page;    // page.mustache
  std::string script;  // search.js
  std::string style;   // search.css
};
// Reads the three files. Throws QelExcFatal kErrConfigFile naming a file
// that cannot be found or a template that does not parse.
QelSearchFiles qelLoadSearchFiles();

// `n` with a comma every three digits (12,345), as the page and the start-up
// line show counts.
std::string qelWithSeparators(std::uint64_t n);

// What a page shows.
struct QelPageView {
  std::string indexName;
  QelSearchParams params;
  std::string error;                        // a refused request or query
  const QelSearchAnswer* answer = nullptr;  // null: no search (empty q or error)
  bool hasNext = false;                     // a document follows this page's last
};

class QelSearchPage {
 public:
  explicit QelSearchPage(const QelSearchFiles& files);
  QelSearchPage(const QelSearchPage&) = delete;
  QelSearchPage& operator=(const QelSearchPage&) = delete;

  std::string render(const QelPageView& view);

 private:
  kainjow::mustache::mustache page_;
};
