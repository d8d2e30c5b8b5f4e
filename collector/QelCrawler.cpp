// SPDX-License-Identifier: GPL-2.0-or-later
// QelCrawler: the walk (no symbolic link to a folder is followed, so links
// cannot loop), the batches, the removals and the progress line.
#include "collector/QelCrawler.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <unordered_set>

#include "collector/QelDocumentFiles.h"
#include "collector/QelPdfText.h"
#include "kernel/os/QelFile.h"

namespace fs = std::filesystem;

namespace {
// A monotonic clock, used only for differences: the crawl's seconds, the progress line's rate and
// throttle, and the time spent on PDFs.
std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
// The time of day, stored as a document's fetch time; unlike nowNs it can be compared with times
// outside this process.
std::int64_t wallNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
}  // namespace

// The fixed line is cut by snprintf if longer than 511 bytes; the URL count is added only when
// nonzero, and the closing parenthesis after it, e.g. "..., larger than the limit: 0, URL too
// long: 2)".
std::string QelCrawlReport::summary() const {
  char line[512];
  std::snprintf(
      line, sizeof line,
      "crawled %llu files in %.3f s: %llu new, %llu changed, %llu removed, %llu "
      "unchanged, %llu skipped (not a document: %llu, excluded: %llu, unreadable: %llu, "
      "larger than the limit: %llu",
      static_cast<unsigned long long>(files), seconds, static_cast<unsigned long long>(added),
      static_cast<unsigned long long>(changed), static_cast<unsigned long long>(removed),
      static_cast<unsigned long long>(unchanged), static_cast<unsigned long long>(skipped()),
      static_cast<unsigned long long>(notDocument), static_cast<unsigned long long>(excluded),
      static_cast<unsigned long long>(unreadable), static_cast<unsigned long long>(tooLarge));
  std::string out = line;
  if (urlTooLong > 0) out += ", URL too long: " + std::to_string(urlTooLong);
  return out + ")";
}

QelCrawler::QelCrawler(QelDocumentStore& store, QelAnnouncer& announcer, QelCrawlOptions options,
                       std::FILE* messages)
    : store_(store), announcer_(announcer), options_(std::move(options)), messages_(messages) {}

// Order matters: leftovers from an earlier crawl are announced first, each folder is crawled,
// committed and cleaned in turn, then a forced progress line and a newline end the progress
// output.
QelCrawlReport QelCrawler::run() {
  startNs_ = nowNs();
  // What an earlier crawl stored but could not announce goes first.
  report_.acknowledged += announcer_.announce(store_);
  // A folder that cannot be opened throws from crawlFolder, so the folders after it are not
  // crawled.
  for (const std::string& f : options_.folders) crawlFolder(f);
  showProgress(true);
  if (options_.progress) std::fprintf(messages_, "\n");
  report_.seconds = static_cast<double>(nowNs() - startNs_) / 1e9;
  return report_;
}

// `always` is set for failures (unreadable, too large, URL too long, a PDF that failed); excluded
// and non-document files are named only with verbose. "\r\033[K" clears the progress line first so
// the message starts on a clean line.
void QelCrawler::skip(const std::string& path, const std::string& why, bool always) {
  if (always || options_.verbose) {
    if (options_.progress) std::fprintf(messages_, "\r\033[K");
    std::fprintf(messages_, "qelcollect: skipped %s: %s\n", path.c_str(), why.c_str());
  }
}

void QelCrawler::crawlFolder(const std::string& given) {
  std::error_code ec;
  fs::path root = fs::absolute(given, ec).lexically_normal();
  std::string folder = root.string();
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  // is_directory follows a link, so a link given as a folder to crawl is crawled; only links met
  // inside are not followed.
  if (!fs::is_directory(folder, ec)) {
    throw QelExcFatal("Crawl", kErrFile,
                      QelString(given + ": " + (ec ? ec.message() : std::string("not a folder"))));
  }
  seen_.clear();
  known_.clear();
  // The stored stamps of this folder, looked up by URL in visitFile to skip unchanged files
  // without reading them.
  for (QelDocument& d : store_.fromSource(folder)) {
    std::string url = d.url;
    known_.emplace(std::move(url), std::move(d));
  }
  // Depth first, names sorted, so that two crawls visit files in one order.
  std::vector<std::string> stack{""};
  while (!stack.empty()) {
    std::string relFolder = std::move(stack.back());
    stack.pop_back();
    const std::string dir = relFolder.empty() ? folder : folder + "/" + relFolder;
    std::vector<std::pair<std::string, bool>> entries;  // name, is a folder
    fs::directory_iterator it(dir, ec), end;
    if (ec) {
      // Only the root failing is fatal. A subfolder that cannot be listed adds none of its files
      // to seen_, so removeGone removes what was stored from below it.
      if (relFolder.empty()) {
        throw QelExcFatal("Crawl", kErrFile, QelString(dir + ": " + ec.message()));
      }
      ++report_.unreadable;
      skip(dir + "/", ec.message(), true);
      continue;
    }
    // An error part way through ends the listing; the entries read so far are still visited.
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      std::error_code sec;
      // symlink_status does not follow links, so a link to a folder is listed as a file here and
      // is dropped in visitFile, never pushed as a folder.
      fs::file_status link = it->symlink_status(sec);
      if (sec) continue;  // vanished meanwhile
      bool isFolder = fs::is_directory(link);
      entries.emplace_back(it->path().filename().string(), isFolder);
    }
    if (ec) {
      ++report_.unreadable;
      skip(dir + "/", ec.message(), true);
    }
    // Pairs sort by name first, byte by byte; a name appears once per folder, so the flag never
    // decides.
    std::sort(entries.begin(), entries.end());
    // Folders are pushed in reverse so that they come off the stack in order.
    for (auto e = entries.rbegin(); e != entries.rend(); ++e) {
      if (e->second) stack.push_back(relFolder.empty() ? e->first : relFolder + "/" + e->first);
    }
    // A folder's files are visited before any of its subfolders, which only wait on the stack.
    for (const auto& [name, isFolder] : entries) {
      if (isFolder) continue;
      const std::string relative = relFolder.empty() ? name : relFolder + "/" + name;
      visitFile(folder + "/" + relative, folder, relative);
    }
  }
  // The last partial batch is committed and announced before anything is removed.
  flush();
  removeGone(folder, seen_);
}

void QelCrawler::visitFile(const std::string& path, const std::string& folder,
                           const std::string& relative) {
  // What is excluded or no document by its name is decided without a look
  // at the file, and is not seen: stored before, it goes.
  const QelCrawlFilter::Verdict verdict = options_.filter.verdict(relative);
  if (verdict == QelCrawlFilter::Verdict::exclude) {
    ++report_.files;
    ++report_.excluded;
    skip(path, "excluded", false);
    return;
  }
  // An include verdict turns a name of no document kind into anyText, checked by its bytes below.
  const QelFileKind kind = qelFileKindByName(relative, verdict == QelCrawlFilter::Verdict::include);
  if (kind == QelFileKind::none) {
    ++report_.files;
    ++report_.notDocument;
    skip(path, qelDocumentType(kind, "").why, false);
    return;
  }
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);  // follows a link to a file
  if (ec) {
    // A dangling link is counted and named; a file gone since the listing is not counted. Neither
    // is in seen_, so a stored version is removed. The symlink_status call reuses `ec`.
    if (ec == std::errc::no_such_file_or_directory) {
      // A dangling link, or a file gone since the folder was read.
      if (fs::is_symlink(fs::symlink_status(path, ec))) {
        ++report_.files;
        ++report_.unreadable;
        skip(path, "a link to nothing", true);
      }
      return;
    }
    ++report_.files;
    ++report_.unreadable;
    skip(path, ec.message(), true);
    return;
  }
  // Not counted and not seen: a document stored under this path goes.
  if (fs::is_directory(st)) return;  // a link to a folder: not followed
  ++report_.files;
  if (!fs::is_regular_file(st)) {
    ++report_.notDocument;
    skip(path, "not a regular file", false);
    return;
  }
  const std::string url = qelDocumentUrl(options_.baseUrl, folder, relative);
  // Seen before the URL length check, so a stored document with this URL is kept, not removed; the
  // same holds for unreadable, too large and failed PDF files below.
  seen_.push_back(url);
  if (url.size() > kMaxUrlBytes) {
    ++report_.urlTooLong;
    skip(path, "its URL is longer than " + std::to_string(kMaxUrlBytes) + " bytes", true);
    return;
  }
  // The stamp before the read: a change during or after the read makes
  // the next crawl's stamp differ.
  const QelFileStamp stamp = qelFileStamp(path);
  if (!stamp.present) {
    // Undoes both the seen URL and the count, as if the file had not been listed.
    seen_.pop_back();  // gone since the folder was read
    --report_.files;
    return;
  }
  // With checksum every file is read and the store's put decides whether it changed.
  if (!options_.checksum) {
    auto known = known_.find(url);
    if (known != known_.end() &&
        known->second.sameFile(static_cast<std::int64_t>(stamp.size), stamp.modifiedNs,
                               stamp.changedNs, stamp.inode)) {
      ++report_.unchanged;
      ++report_.notRead;
      showProgress(false);
      return;
    }
  }
  QelDocument doc;
  doc.fetchedNs = wallNs();
  doc.fileSize = static_cast<std::int64_t>(stamp.size);
  doc.modifiedNs = stamp.modifiedNs;
  doc.changedNs = stamp.changedNs;
  doc.inode = stamp.inode;
  try {
    QelFile file(path, QelFile::readOnly);
    // The limit is checked on the opened file's size, which may differ from the stamp's if the
    // file changed in between.
    std::uint64_t size = file.size();
    if (size > options_.maxSize) {
      ++report_.tooLarge;
      skip(path,
           std::to_string(size) + " bytes, larger than the limit of " +
               std::to_string(options_.maxSize),
           true);
      return;
    }
    doc.content.resize(size);
    // readAt may return fewer bytes than asked for (a file shortened meanwhile); content keeps
    // only what was read.
    doc.content.resize(file.readAt(doc.content.data(), doc.content.size(), 0));
  } catch (const QelExcFileError& e) {
    if (e.error() == ENOENT) {
      seen_.pop_back();  // gone since the folder was read
      --report_.files;
      return;
    }
    ++report_.unreadable;
    skip(path, std::strerror(e.error()), true);
    return;
  }
  // Raw file bytes, counted before any PDF text replaces them.
  report_.bytes += doc.content.size();
  const QelDocumentType type =
      qelDocumentType(kind, std::string_view(doc.content).substr(0, kTextSniffBytes));
  if (!type.document()) {
    // Not a document by content: unseen, so a stored version goes as one excluded by name does.
    seen_.pop_back();
    ++report_.notDocument;
    skip(path, type.why, false);
    return;
  }
  if (type.contentType == kPdfContentType) {
    // Its text, in a child process: a PDF that fails is skipped, and one
    // stored before stays (it is seen) as an unreadable file's does.
    const std::int64_t started = nowNs();
    QelPdfResult pdf = qelExtractPdf(doc.content, options_.pdf);
    ++report_.pdfs;
    report_.pdfSeconds += static_cast<double>(nowNs() - started) / 1e9;
    if (!pdf.ok) {
      ++report_.unreadable;
      skip(path, pdf.why, true);
      return;
    }
    // The PDF is stored as its extracted text with its title, not as PDF bytes.
    doc.content = std::move(pdf.pdf.text);
    doc.title = std::move(pdf.pdf.title);
    doc.contentType = "text/plain";
  } else {
    doc.contentType = type.contentType;
  }
  doc.url = url;
  doc.source = folder;
  // The size after extraction, so a PDF adds its text's bytes, not its file's.
  batchBytes_ += doc.content.size();
  batch_.push_back(std::move(doc));
  batchPaths_.push_back(path);
  // A batch may pass batchBytes by one document's content, since the check follows the push; with
  // batchFiles 512 the 512th document triggers the flush.
  if (batch_.size() >= options_.batchFiles || batchBytes_ >= options_.batchBytes) flush();
  showProgress(false);
}

void QelCrawler::flush() {
  if (!batch_.empty()) {
    // The index of the document being put, so an error can name its file.
    std::size_t at = 0;
    try {
      QelDocumentStore::Transaction t(store_);
      std::uint64_t added = 0, changed = 0, unchanged = 0;
      for (; at < batch_.size(); ++at) {
        // Counts stay local until the commit succeeds, so a failed transaction leaves the report
        // as it was.
        switch (store_.put(batch_[at]).outcome) {
          case QelPutOutcome::added:
            ++added;
            break;
          case QelPutOutcome::changed:
            ++changed;
            break;
          case QelPutOutcome::unchanged:
            ++unchanged;
            break;
        }
      }
      // From here a failure is the commit's, and is put on the batch's last file.
      at = batch_.size() - 1;
      t.commit();
      report_.added += added;
      report_.changed += changed;
      report_.unchanged += unchanged;
    } catch (const QelExcStoreError& e) {
      // The batch is not cleared, and the error carries the file's path along with the store's
      // reason and whether it was damaged.
      throw QelExcStoreError(
          store_.path(), e.reason() + " (at " + batchPaths_[std::min(at, batch_.size() - 1)] + ")",
          e.damaged());
    }
    batch_.clear();
    batchPaths_.clear();
    batchBytes_ = 0;
  }
  // Announces after every call, even one with nothing to commit, which is how run's final announce
  // happens for each folder.
  report_.acknowledged += announcer_.announce(store_);
  showProgress(false);
}

void QelCrawler::removeGone(const std::string& folder, const std::vector<std::string>& seenUrls) {
  std::unordered_set<std::string> seen(seenUrls.begin(), seenUrls.end());
  std::vector<std::int32_t> gone;
  // Read after the final flush, so the store holds every document of this crawl; any URL not seen
  // (excluded, gone, no document now) is removed.
  for (const QelDocument& d : store_.fromSource(folder)) {
    if (!seen.count(d.url)) gone.push_back(d.id);
  }
  // Removals in transactions of at most batchFiles ids: 1200 gone with 512 make 512, 512 and 176.
  for (std::size_t i = 0; i < gone.size(); i += options_.batchFiles) {
    QelDocumentStore::Transaction t(store_);
    std::uint64_t removed = 0;
    for (std::size_t k = i; k < std::min(gone.size(), i + options_.batchFiles); ++k) {
      // Only a remove that reports true is counted.
      if (store_.remove(gone[k])) ++removed;
    }
    t.commit();
    report_.removed += removed;
    report_.acknowledged += announcer_.announce(store_);
  }
}

void QelCrawler::showProgress(bool force) {
  if (!options_.progress) return;
  std::int64_t now = nowNs();
  // At most one line per 100 ms unless forced.
  if (!force && now - lastProgressNs_ < 100'000'000) return;
  lastProgressNs_ = now;
  double s = static_cast<double>(now - startNs_) / 1e9;
  std::fprintf(messages_, "\r\033[K%llu files seen, %llu stored, %llu announced, %.0f files/s",
               static_cast<unsigned long long>(report_.files),
               static_cast<unsigned long long>(report_.added + report_.changed),
               static_cast<unsigned long long>(report_.acknowledged),
               s > 0 ? static_cast<double>(report_.files) / s : 0.0);
  std::fflush(messages_);
}
