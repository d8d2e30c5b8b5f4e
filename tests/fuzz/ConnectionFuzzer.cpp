// SPDX-License-Identifier: GPL-2.0-or-later
// Fuzzing of a collector connection's receive-and-parse path: arbitrary
// bytes, cut into arbitrary pieces, go through a real QelConnection over a
// socket pair. Nothing may crash, and exactly the ids that whole, well-formed
// records spell may reach the buffer, with one "OK" for each that asks. The
// first byte of an input chooses how the rest is cut; the rest is the stream
// (the seeds in corpus/ are laid out so).
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/QelIndexerGlobals.h"
#include "common/QelThread.h"
#include "intake/QelConnection.h"
#include "intake/QelDocBuffer.h"
#include "kernel/os/QelSocket.h"
#include "wire/QelCollectorRecord.h"

namespace {

struct Expected {
  std::int32_t id;
  int kind;
  bool ack;
};

// What the C library reads from one record.
bool oracle(const std::uint8_t* record, Expected& out) {
  char text[kRecordSize + 1];
  std::memcpy(text, record, kRecordSize);
  text[kRecordSize] = 0;
  char label[100];
  long long id = 0;
  int kind = 0, ack = 0;
  if (std::sscanf(text, kRecordFormatWide, label, &id, &kind, &ack) != 4) return false;
  if (id < INT32_MIN || id > INT32_MAX) return false;
  out = Expected{static_cast<std::int32_t>(id), kind, ack != 0};
  return true;
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "connection fuzzer: %s\n", what);
  std::abort();
}

// libFuzzer's time-out alarm interrupts this thread's reads and writes now
// and then: both go on where they were cut.
void writeAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("write");
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

std::string readToEnd(int fd) {
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("read");
    if (n == 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static QelIndexerGlobals globals;  // the catalog for the refused-record lines
  int devnull = ::open("/dev/null", O_WRONLY);
  ::dup2(devnull, 1);  // those lines are not what is fuzzed
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  unsigned seed = data[0];
  ++data;
  --size;

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) fail("socketpair");
  QelDocBuffer buffer;
  new QelConnection(QelSocket::fromDescriptor(pair[1], "fuzz"), &buffer);

  for (std::size_t at = 0; at < size;) {
    seed = seed * 1103515245u + 12345u;
    std::size_t piece = 1 + (seed >> 16) % 70;
    if (piece > size - at) piece = size - at;
    writeAll(pair[0], data + at, piece);
    at += piece;
  }
  ::shutdown(pair[0], SHUT_WR);
  const std::string replies = readToEnd(pair[0]);
  ::close(pair[0]);
  if (qelWaitForWorkers(10) != 0) fail("the connection did not end");

  std::vector<Expected> expected;
  for (std::size_t at = 0; at + kRecordSize <= size; at += kRecordSize) {
    Expected e;
    if (oracle(data + at, e)) expected.push_back(e);
  }
  std::uint32_t newCount = 0, changedCount = 0, queued = 0;
  buffer.retrieveCounters(newCount, changedCount, queued);
  if (queued != expected.size()) fail("a different number of ids arrived");
  QelDocQueue got;
  buffer.moveDocuments(got, INT32_MAX);
  std::uint32_t news = 0, changes = 0;
  std::string oks;
  for (const Expected& e : expected) {
    if (got.takeFirst() != e.id) fail("an id that the bytes did not spell");
    news += e.kind == kKindNew;
    changes += e.kind == kKindChanged;
    if (e.ack) oks += kReplyOk;
  }
  if (news != newCount || changes != changedCount) fail("wrong totals");
  if (replies != oks) fail("wrong replies");
  return 0;
}
