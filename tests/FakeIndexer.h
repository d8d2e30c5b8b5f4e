// SPDX-License-Identifier: GPL-2.0-or-later
// FakeIndexer: the indexer's side of the collector protocol played by a
// test, so that a test sees exactly which records a collector sent: listens
// on a port, answers OK where a record asks for it (unless told to stay
// silent) and keeps every record. Its threads end with the object.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace qeltest {

class FakeIndexer {
 public:
  struct Record {
    std::int32_t id;
    int kind;
  };
  explicit FakeIndexer(int port);
  ~FakeIndexer();
  FakeIndexer(const FakeIndexer&) = delete;
  FakeIndexer& operator=(const FakeIndexer&) = delete;

  std::vector<Record> records();
  // How many records of each id arrived.
  std::map<std::int32_t, int> idCounts();
  // While silent, records are kept but no OK goes out.
  void setSilent(bool silent) { silent_ = silent; }

 private:
  void serve();
  std::atomic<std::int32_t> stop_{0};
  std::atomic<bool> silent_{false};
  std::mutex m_;
  std::vector<Record> records_;  // guarded by m_
  std::thread acceptor_;         // joins the connections' threads before it ends
};

}  // namespace qeltest
