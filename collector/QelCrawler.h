// SPDX-License-Identifier: GPL-2.0-or-later
// QelCrawler: the collector of local documents (qelcollect crawl). Walks
// folders, stores every document (HTML, text, Markdown, PDF; see
// QelDocumentFiles, changed by the --include and --exclude rules of
// QelCrawlFilter) in the webspace's document store in transactions of many
// documents, removes what was stored from a crawled folder and is gone,
// excluded or no document now, and after every commit announces what
// changed (QelAnnouncer). A file whose stamp (size, modification and
// change time, inode) is the one stored, and not racy, is unchanged without
// being read, unless `checksum`. A file that cannot be stored is skipped, counted
// and named; the store failing ends the crawl. Used by one thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "collector/QelAnnouncer.h"
#include "collector/QelCrawlFilter.h"
#include "collector/QelPdfText.h"
#include "store/QelDocumentStore.h"

struct QelCrawlOptions {
  std::vector<std::string> folders;
  std::string baseUrl;                  // empty: file:// URLs
  std::uint64_t maxSize = 16ull << 20;  // larger files are skipped
  bool progress = false;                // a progress line on standard error
  bool verbose = false;                 // name every skipped file, excluded and no document too
  QelCrawlFilter filter;                // --include and --exclude
  QelPdfLimits pdf;                     // how a PDF's text is extracted
  bool checksum = false;                // read every file, even one whose stamp is unchanged
  std::size_t batchFiles = 512;         // documents per transaction, at most
  std::size_t batchBytes = 32u << 20;   // bytes of content per transaction, about
};

struct QelCrawlReport {
  std::uint64_t files = 0;
  std::uint64_t added = 0, changed = 0, removed = 0, unchanged = 0;
  std::uint64_t notDocument = 0, excluded = 0, unreadable = 0, tooLarge = 0, urlTooLong = 0;
  std::uint64_t notRead = 0;       // of the unchanged: by their stamp, without a read
  std::uint64_t pdfs = 0;          // PDFs whose text was extracted (or tried)
  double pdfSeconds = 0;           // spent on them
  std::uint64_t bytes = 0;         // content bytes read
  std::uint64_t acknowledged = 0;  // records the indexer acknowledged
  double seconds = 0;
  std::uint64_t skipped() const {
    return notDocument + excluded + unreadable + tooLarge + urlTooLong;
  }
  // "crawled N files in S s: X new, ..."
  std::string summary() const;
};

class QelCrawler {
 public:
  // Lines about skipped files and the progress line go to `messages`.
  QelCrawler(QelDocumentStore& store, QelAnnouncer& announcer, QelCrawlOptions options,
             std::FILE* messages);

  // Crawls every folder. Throws QelExcStoreError (the text says at which
  // file) when the store fails, and QelException when a folder cannot be
  // read at all; what was committed before has been announced.
  QelCrawlReport run();

 private:
  struct Pending;
  void crawlFolder(const std::string& folder);
  void visitFile(const std::string& path, const std::string& folder, const std::string& relative);
  void flush();
  void removeGone(const std::string& folder, const std::vector<std::string>& seenUrls);
  void skip(const std::string& path, const std::string& why, bool always);
  void showProgress(bool force);

  QelDocumentStore& store_;
  QelAnnouncer& announcer_;
  QelCrawlOptions options_;
  std::FILE* messages_;
  QelCrawlReport report_;
  std::vector<QelDocument> batch_;
  std::vector<std::string> batchPaths_;
  std::size_t batchBytes_ = 0;
  std::vector<std::string> seen_;  // URLs of the folder being crawled
  // What the store holds from the folder being crawled, by URL (stamps, no content).
  std::unordered_map<std::string, QelDocument> known_;
  std::int64_t lastProgressNs_ = 0;
  std::int64_t startNs_ = 0;
};
