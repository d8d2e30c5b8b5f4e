// SPDX-License-Identifier: GPL-2.0-or-later
// QelTextPreparer: the workers that read, parse and turn documents into
// terms ahead of the text engine's thread.
#include "index/text/QelTextPreparer.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "index/text/QelTextIndexLayout.h"
#include "kernel/os/QelFile.h"
#include "kernel/os/QelOsThread.h"
#include "store/QelDocumentStore.h"
#include "text/QelHtmlText.h"
#include "text/QelTextTerms.h"

namespace {

// How many nice steps the workers run below the other threads: a worker then
// gets about a third of a CPU's time against a busy thread of the usual
// priority, and all that the others leave.
constexpr int kWorkerNiceSteps = 5;

// The Xapian document of `id`, or a missing one; `bytes` gets the size of
// its content.
QelPreparedDocument prepare(std::int32_t id, const std::string& storePath,
                            std::optional<QelDocumentStore>& store, Xapian::TermGenerator& terms,
                            std::size_t& bytes) {
  QelPreparedDocument p;
  p.id = id;
  std::optional<QelDocument> doc;
  if (id > 0) {  // the store gives positive ids only
    if (!store && qelFileExists(storePath))
      store.emplace(storePath, QelDocumentStore::openExisting);
    if (store) doc = store->get(id);
  }
  if (!doc) {
    p.missing = true;
    return p;
  }
  bytes = doc->content.size();
  QelHtmlText text = qelHtmlText(doc->content, doc->contentType);
  if (text.title.empty()) text.title = doc->title;  // a PDF's, found by the collector
  terms.set_document(p.document);
  qelGenerateTerms(terms, text);
  // The generator keeps a reference to the document it fills: dropped here,
  // since the document goes to another thread.
  terms.set_document(Xapian::Document());
  p.document.add_boolean_term(qelTextIdTerm(id));
  p.document.add_value(kTextSlotUrl, doc->url);
  p.document.add_value(kTextSlotTitle, text.title);
  p.document.add_value(kTextSlotExcerpt, qelTextExcerpt(text));
  p.document.set_data(doc->url);
  // Whatever adds terms above, none may make the database refuse the
  // document.
  qelDropLongTerms(p.document);
  p.url = std::move(doc->url);
  return p;
}

}  // namespace

std::size_t qelDropLongTerms(Xapian::Document& document) {
  std::vector<std::string> tooLong;
  for (Xapian::TermIterator t = document.termlist_begin(); t != document.termlist_end(); ++t) {
    if ((*t).size() > kTextTermMaxBytes) tooLong.push_back(*t);
  }
  for (const std::string& term : tooLong) document.remove_term(term);
  return tooLong.size();
}

QelTextPreparer::QelTextPreparer(std::string storePath, const std::string& language,
                                 unsigned threads, std::size_t window, std::size_t aheadBytes,
                                 std::function<void(const std::string&)> report)
    : storePath_(std::move(storePath)),
      language_(language == "none" ? "" : language),
      window_(std::max<std::size_t>(1, window)),
      aheadBytes_(aheadBytes),
      report_(std::move(report)),
      slots_(window_) {
  try {
    for (unsigned i = 0; i < std::max(1u, threads); ++i) workers_.emplace_back([this] { work(); });
  } catch (...) {
    stopWorkers();  // those started, before what failed is thrown
    throw;
  }
}

QelTextPreparer::~QelTextPreparer() { stopWorkers(); }

void QelTextPreparer::stopWorkers() {
  {
    QelMutexLock lock(mutex_);
    stop_ = true;
  }
  workWaits_.notifyAll();
  for (std::thread& t : workers_) t.join();
}

unsigned QelTextPreparer::defaultThreads() {
  return std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
}

void QelTextPreparer::start(std::vector<std::int32_t> ids) {
  {
    QelMutexLock lock(mutex_);
    ++run_;
    ids_ = std::move(ids);
    next_ = 0;
    taken_ = 0;
    preparedBytes_ = 0;
    for (Slot& s : slots_) s = Slot{};
  }
  workWaits_.notifyAll();
}

QelPreparedDocument QelTextPreparer::take() {
  Slot got;
  {
    QelMutexLock lock(mutex_);
    if (taken_ >= ids_.size())
      throw std::logic_error("QelTextPreparer: the run has no document left");
    Slot& slot = slots_[taken_ % window_];
    while (!slot.ready) takerWaits_.wait(mutex_);
    got = std::move(slot);
    slot = Slot{};
    ++taken_;
    preparedBytes_ -= got.bytes;
  }
  workWaits_.notifyAll();
  if (got.failure) std::rethrow_exception(got.failure);
  return std::move(got.document);
}

void QelTextPreparer::work() {
  const std::string refused = osLowerCurrentThreadPriority(kWorkerNiceSteps);
  if (!refused.empty() && report_) {
    report_("a worker that prepares documents runs at the usual priority (" + refused + ")");
  }
  Xapian::TermGenerator terms;
  if (!language_.empty()) {
    terms.set_stemmer(Xapian::Stem(language_));
    terms.set_stemming_strategy(Xapian::TermGenerator::STEM_SOME);
  }
  std::optional<QelDocumentStore> store;  // this worker's own connection
  QelMutexLock lock(mutex_);
  for (;;) {
    while (!stop_ && !(next_ < ids_.size() && next_ < taken_ + window_ &&
                       (preparedBytes_ < aheadBytes_ || next_ == taken_))) {
      workWaits_.wait(mutex_);
    }
    if (stop_) return;
    const std::size_t index = next_++;
    const std::uint64_t run = run_;
    const std::int32_t id = ids_[index];
    mutex_.unlock();
    Slot done;
    try {
      done.document = prepare(id, storePath_, store, terms, done.bytes);
    } catch (...) {
      done.failure = std::current_exception();
      store.reset();  // opened anew for the next document
      terms.set_document(Xapian::Document());
    }
    done.ready = true;
    mutex_.lock();
    if (run == run_) {  // else its run was dropped meanwhile
      preparedBytes_ += done.bytes;
      slots_[index % window_] = std::move(done);
      takerWaits_.notifyAll();
    }
  }
}
