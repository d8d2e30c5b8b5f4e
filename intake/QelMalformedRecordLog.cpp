// SPDX-License-Identifier: GPL-2.0-or-later
// Rate-limited console lines about refused records.
#include "intake/QelMalformedRecordLog.h"

#include "common/QelConsole.h"
#include "common/QelFigures.h"
#include "common/QelIndexerGlobals.h"
#include "kernel/lang/QelLineLimiter.h"

// Each byte is handled on its own, so one input byte becomes one to four output characters: the
// bytes 'a', 0x0a and '"' come out as a\x0a\".
std::string qelShowBytes(const unsigned char* bytes, std::size_t length) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length + 8);
  for (std::size_t i = 0; i < length; ++i) {
    unsigned char c = bytes[i];
    // Backslash and double quote are tested before the printable range, so a quote inside the
    // shown record cannot be read as the end of the quoted text in the console line.
    if (c == '\\' || c == '"') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
    } else {
      // The high nibble comes first, then the low one: 0x1b gives "\x1b".
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

namespace {
QelLineLimiter& refusals() {
  // One limiter serves every connection of the process. It is made on the first call and never
  // destroyed.
  static auto* limiter =
      new QelLineLimiter(std::chrono::seconds(1));  // leaked, as all the process's
  return *limiter;
}
}  // namespace

std::uint64_t QelMalformedRecordLog::total() { return refusals().total(); }

void QelMalformedRecordLog::refused(const unsigned char* bytes, std::size_t length) {
  // Both counters go up on every refusal, whether or not a line is printed this time.
  ++inARow_;
  ++qelFigures().recordsRefused;
  const QelLineLimiter::Counts c = refusals().count();
  if (!c.due) return;
  std::string shown = qelShowBytes(bytes, length);
  // c.since is the number of refusals since the last printed line, so a quiet second's refusals
  // are still reported in the next line.
  std::string n = std::to_string(c.since);
  if (const QelIndexerCatalog* catalog = QelIndexerGlobals::catalog()) {
    consolePrint(catalog->getMsg(msgMalformedRecord, peer_.c_str(), shown.c_str(), n.c_str()));
  } else {
    consolePrint(QelString("record from " + peer_ + " refused: \"" + shown + "\" (" + n + ")"));
  }
}
