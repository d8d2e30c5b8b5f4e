// SPDX-License-Identifier: GPL-2.0-or-later
// QelTextPreparer: the part of indexing that one document does not share with
// another, done ahead on worker threads: reading the document from the
// webspace's store, turning it into text and into the terms, values and data
// of a Xapian document. The text engine's thread of an index hands it the
// ids of a run and takes the prepared documents back one at a time, in the
// run's order, to put them into the database (which one thread writes).
// Owned by the engine's state of one index: start, take and abandon are
// called from that index's thread only; the workers are the preparer's own.
#pragma once

#include <xapian.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kernel/lang/QelMutex.h"

// One document of a run, ready to go into the database.
struct QelPreparedDocument {
  std::int32_t id = 0;
  bool missing = false;       // the store has no document of this id
  std::string url;            // when not missing
  Xapian::Document document;  // when not missing; no other thread holds it
};

// The longest term the database stores: a longer one fails the write of its
// document and cancels every change not yet committed with it.
inline constexpr std::size_t kTextTermMaxBytes = 245;
// Removes from `document` each term longer than kTextTermMaxBytes (with its
// positions); returns how many. Any thread, on a document it alone holds.
std::size_t qelDropLongTerms(Xapian::Document& document);

// Contract: take() returns the documents of the run that start() began in
// the order of its ids, each exactly once, with no term longer than
// kTextTermMaxBytes. At most `window` of them are
// prepared ahead of the one taken last, and no worker begins another while
// those prepared hold `aheadBytes` of content or more, so memory stays
// bounded whatever a run holds (one large document at a time is always
// allowed). What preparing a document threw (a store that cannot be read)
// is thrown by the take() of that document; the worker opens the store anew
// for its next document. A constructor that cannot start every worker ends
// those it started and throws std::system_error. Destruction ends the workers (each finishes the
// document in hand).
class QelTextPreparer {
 public:
  // `storePath`: the webspace's document store (it may not exist yet: every
  // id is then missing); `language`: a stemmer's name, or "none" or "".
  // The workers run at a lower priority than the process's other threads,
  // so that they yield to the thread they feed and to those that answer
  // collectors; `report` gets a line when the system refuses that.
  QelTextPreparer(std::string storePath, const std::string& language, unsigned threads,
                  std::size_t window, std::size_t aheadBytes,
                  std::function<void(const std::string&)> report = {});
  ~QelTextPreparer();
  QelTextPreparer(const QelTextPreparer&) = delete;
  QelTextPreparer& operator=(const QelTextPreparer&) = delete;

  // Begins a run of `ids`, dropping what was left of the one before.
  void start(std::vector<std::int32_t> ids) EXCLUDES(mutex_);
  // The next document of the run; waits until it is prepared. Throws
  // std::logic_error when the run has no document left.
  QelPreparedDocument take() EXCLUDES(mutex_);
  // Drops what is left of the run.
  void abandon() EXCLUDES(mutex_) { start({}); }

  // The number of workers for this machine: one per CPU, 1 to 4.
  static unsigned defaultThreads();

 private:
  struct Slot {
    bool ready = false;
    std::size_t bytes = 0;  // of content
    QelPreparedDocument document;
    std::exception_ptr failure;
  };
  void work() EXCLUDES(mutex_);
  void stopWorkers() EXCLUDES(mutex_);

  const std::string storePath_;
  const std::string language_;
  const std::size_t window_;
  const std::size_t aheadBytes_;
  const std::function<void(const std::string&)> report_;

  QelMutex mutex_;         // never held across I/O or the preparing of a document
  QelCondVar workWaits_;   // under mutex_: workers wait for an id to prepare
  QelCondVar takerWaits_;  // under mutex_: take() waits for its document
  std::uint64_t run_ GUARDED_BY(mutex_) = 0;
  std::vector<std::int32_t> ids_ GUARDED_BY(mutex_);
  std::size_t next_ GUARDED_BY(mutex_) = 0;           // the next id a worker takes up
  std::size_t taken_ GUARDED_BY(mutex_) = 0;          // documents taken so far
  std::size_t preparedBytes_ GUARDED_BY(mutex_) = 0;  // content of those prepared, not taken
  std::vector<Slot> slots_ GUARDED_BY(mutex_);        // document i in slot i % window_
  bool stop_ GUARDED_BY(mutex_) = false;

  std::vector<std::thread> workers_;
};
