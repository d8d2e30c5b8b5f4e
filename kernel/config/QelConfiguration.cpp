// SPDX-License-Identifier: GPL-2.0-or-later
// QelConfiguration: values of one webspace's section.
#include "kernel/config/QelConfiguration.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "kernel/config/QelHome.h"
#include "kernel/lang/QelException.h"

namespace {
// Only mode 1 exists. Any other value is refused before the file is opened, so an unknown mode
// never reads a file. The file is looked up below the home directory, and QelIniFile::read
// registers it as the current copy for that path.
std::shared_ptr<const QelIniFile> readFile(const QelString& fileName, int constrSpec) {
  if (constrSpec != 1) {
    throw QelExcFatal("Configuration", kErrConfigValue,
                      "construction mode " + std::to_string(constrSpec) + " of the configuration " +
                          fileName.str() + " is unknown (1 reads and checks every value)");
  }
  return QelIniFile::read(qelHomePath(fileName.str()));
}
// An absent key gives fsync. A present key must spell one of the three mode names exactly, in the
// same letter case, because it is compared with qelJournalModeName of each mode in turn. For
// example "Fsync" or "sync" reaches the throw.
QelJournalMode journalModeOf(const QelIniFile& file, const std::string& section) {
  const std::string* value = file.find(section, "journal");
  if (!value) return QelJournalMode::fsync;
  for (QelJournalMode m : {QelJournalMode::fsync, QelJournalMode::write, QelJournalMode::off}) {
    if (*value == qelJournalModeName(m)) return m;
  }
  throw QelExcFatal("Configuration", kErrConfigValue,
                    file.path() + ", section [" + section + "]: key journal = \"" + *value +
                        "\" is none of fsync, write, off");
}

// Marked noreturn so that callers such as addressOf and blocksOf can call it on a bad value and
// carry on as if the value were good, with no return statement after it.
[[noreturn]] void refuse(const QelIniFile& file, const std::string& section,
                         const std::string& what) {
  throw QelExcFatal("Configuration", kErrConfigValue,
                    file.path() + ", section [" + section + "]: " + what);
}

// The HTTP server (civetweb, IPv4 only as Debian builds it) that an IPv4-only
// key is for.
std::string serverOf(const char* key) {
  // Picks the server by the key's prefix: searchBindAddress and searchAllow name the search
  // server, and every other key names the metrics server. It is only reached for keys read with
  // ipv4Only set.
  return std::string(key).starts_with("search") ? "the search server" : "the metrics server";
}

// An optional address key: `absent` (0.0.0.0 unless said) when it is not there.
QelIpAddress addressOf(const QelIniFile& file, const std::string& section, const char* key,
                       bool ipv4Only, const QelIpAddress& absent = QelIpAddress::anyIpv4()) {
  // An absent key returns `absent` unchanged and is never parsed. A present key must parse as an
  // address and, when ipv4Only is set, must also be IPv4. For example "::1" for metricsBindAddress
  // parses but is refused.
  const std::string* value = file.find(section, key);
  if (!value) return absent;
  QelIpAddress a;
  if (!QelIpAddress::parse(*value, a) || (ipv4Only && !a.isIpv4())) {
    refuse(file, section,
           std::string("key ") + key + " = \"" + *value + "\" is not an " +
               (ipv4Only ? "IPv4 address (such as 127.0.0.1 or 0.0.0.0; " + serverOf(key) +
                               " serves IPv4 only)"
                         : "IPv4 or IPv6 address (such as 127.0.0.1, 0.0.0.0, ::1 or ::)"));
  }
  return a;
}

// An optional key of addresses and blocks: none when it is not there.
std::optional<QelIpBlockList> blocksOf(const QelIniFile& file, const std::string& section,
                                       const char* key, bool ipv4Only) {
  // An absent key gives nullopt, which the accessors turn into a null pointer meaning every peer.
  // A present key, even an empty one, goes through QelIpBlockList::parse, whose non-empty answer
  // is the reason for refusing it.
  const std::string* value = file.find(section, key);
  if (!value) return std::nullopt;
  QelIpBlockList list;
  const std::string prefix = std::string("key ") + key + " = \"" + *value + "\": ";
  const std::string why = QelIpBlockList::parse(*value, list);
  if (!why.empty()) refuse(file, section, prefix + why);
  // When ipv4Only is set, the whole list is checked after parsing, and the first IPv6 block found
  // is the one named in the refusal.
  for (const QelIpBlock& b : list.blocks()) {
    if (ipv4Only && !b.isIpv4())
      refuse(file, section,
             prefix + "\"" + b.text() + "\" is IPv6; " + serverOf(key) + " serves IPv4 only");
  }
  return list;
}

// 0 can only come from an absent key. A present maxConnectionsPerAddress must be 1 to INT32_MAX,
// so "0" is refused rather than read as no limit.
std::int32_t limitOf(const QelIniFile& file, const std::string& section, const char* key) {
  if (!file.find(section, key)) return 0;
  return file.int32InRange(section, key, 1, INT32_MAX);
}

// Like limitOf, but an absent key gives kDefaultBufferLimit, and a present one must be at least 1.
std::int32_t bufferLimitOf(const QelIniFile& file, const std::string& section) {
  if (!file.find(section, "bufferLimit")) return QelConfiguration::kDefaultBufferLimit;
  return file.int32InRange(section, "bufferLimit", 1, INT32_MAX);
}

// Gathers the warnings in a fixed order: unknown keys in the section's key order, then repeated
// keys in file order, then the open collector port. Every line starts with the file path and
// section.
std::vector<std::string> warningsOf(const QelIniFile& file, const std::string& section,
                                    const QelIpAddress& bindAddress, bool allowList) {
  std::vector<std::string> out;
  const std::string where =
      "Configuration warning: " + file.path() + ", section [" + section + "]: ";
  for (const std::string& key : file.keys(section)) {
    const auto& known = QelConfiguration::knownKeys();
    if (std::find(known.begin(), known.end(), key) != known.end()) continue;
    // The suggestion comes from qelClosestWord, which offers a known key within three edits,
    // letter case ignored. For example "serchPort" is one edit from "searchPort". A key with
    // nothing that close gets "it is left alone".
    const std::string closest = qelClosestWord(key, known);
    out.push_back(where + "key " + key + " is not one the indexer knows" +
                  (closest.empty() ? "; it is left alone" : "; did you mean " + closest + "?"));
  }
  // duplicates() covers the whole file, so only the entries of this section are kept. The later
  // line is the one the file holds, because QelIniFile stores the last value it reads.
  for (const QelIniFile::Duplicate& d : file.duplicates()) {
    if (d.section != section) continue;
    out.push_back(where + "key " + d.key + " is set on line " + std::to_string(d.firstLine) +
                  " and again on line " + std::to_string(d.laterLine) + "; line " +
                  std::to_string(d.laterLine) + " holds");
  }
  if (!bindAddress.isLoopback() && !allowList) {
    out.push_back(where + "the collector port listens beyond this machine (bindAddress = " +
                  bindAddress.text() + (file.find(section, "bindAddress") ? "" : ", the default") +
                  ") and collectorAllow is not set: every host that reaches it may send ids; set "
                  "collectorAllow to the collectors' addresses and blocks, or bindAddress = "
                  "127.0.0.1");
  }
  return out;
}

// The parse of the fixed text is not checked. The result is used as the default searchBindAddress.
QelIpAddress loopbackIpv4() {
  QelIpAddress a;
  QelIpAddress::parse("127.0.0.1", a);
  return a;
}

// An absent key gives an empty list. A present key goes through qelParseShardAddresses, and its
// first error is refused together with the whole value.
std::vector<QelShardAddress> searchShardsOf(const QelIniFile& file, const std::string& section) {
  std::vector<QelShardAddress> out;
  const std::string* value = file.find(section, "searchShards");
  if (!value) return out;
  const std::string why = qelParseShardAddresses(*value, out);
  if (!why.empty()) refuse(file, section, "key searchShards = \"" + *value + "\": " + why);
  return out;
}

// A present searchShardTimeout is limited to 1 to 60000 ms, and an absent one gives
// kDefaultSearchShardTimeout.
std::int32_t searchShardTimeoutOf(const QelIniFile& file, const std::string& section) {
  if (!file.find(section, "searchShardTimeout")) {
    return QelConfiguration::kDefaultSearchShardTimeout;
  }
  return file.int32InRange(section, "searchShardTimeout", 1, 60000);
}

std::int32_t searchPortOf(const QelIniFile& file, const std::string& section) {
  if (!file.find(section, "searchPort")) return QelConfiguration::kDefaultSearchPort;
  return file.int32InRange(section, "searchPort", 1, 65535);
}

// 0 can only come from an absent key, and the service reads it as its own default. A present value
// must be 1 to 1024.
std::int32_t searchThreadsOf(const QelIniFile& file, const std::string& section) {
  if (!file.find(section, "searchThreads")) return 0;
  return file.int32InRange(section, "searchThreads", 1, 1024);
}

// A present searchConnections must be 1 to 4096, and an absent one gives
// kDefaultSearchConnections.
std::int32_t searchConnectionsOf(const QelIniFile& file, const std::string& section) {
  if (!file.find(section, "searchConnections")) return QelConfiguration::kDefaultSearchConnections;
  return file.int32InRange(section, "searchConnections", 1, 4096);
}

std::string searchWarningOf(const QelIniFile& file, const std::string& section,
                            const QelIpAddress& bindAddress, bool allowList) {
  if (bindAddress.isLoopback() || allowList) return "";
  return "Configuration warning: " + file.path() + ", section [" + section +
         "]: the search port listens beyond this machine (searchBindAddress = " +
         bindAddress.text() +
         ") and searchAllow is not set: every host that reaches it may search the index; set "
         "searchAllow to the searchers' addresses and blocks, or searchBindAddress = 127.0.0.1";
}

// Unlike the other port keys, metricsPort may be written as 0. Both 0 and an absent key mean no
// metrics endpoint.
std::int32_t metricsPortOf(const QelIniFile& file, const std::string& section) {
  if (!file.find(section, "metricsPort")) return 0;
  return file.int32InRange(section, "metricsPort", 0, 65535);
}

}  // namespace

// Splits on commas, trims blanks and tabs, and checks each item in order, returning the first
// problem. `out` is cleared first, so on failure it holds only the items before the bad one.
std::string qelParseShardAddresses(const std::string& text, std::vector<QelShardAddress>& out) {
  out.clear();
  std::size_t at = 0;
  // The loop runs once more after the last comma, so a trailing comma or ",," gives an empty item
  // and is refused. An empty text gives one empty item and is refused too. After the last item,
  // `at` becomes size()+1 and the loop ends.
  while (at <= text.size()) {
    std::size_t comma = text.find(',', at);
    if (comma == std::string::npos) comma = text.size();
    std::string item = text.substr(at, comma - at);
    const std::size_t first = item.find_first_not_of(" \t");
    const std::size_t last = item.find_last_not_of(" \t");
    item = first == std::string::npos ? "" : item.substr(first, last - first + 1);
    at = comma + 1;
    if (item.empty()) return "an empty address; each is tcp://HOST:PORT, separated by commas";
    const std::string scheme = "tcp://";
    if (item.compare(0, scheme.size(), scheme) != 0) {
      return "\"" + item + "\" is not tcp://HOST:PORT";
    }
    const std::size_t colon = item.rfind(':');
    QelShardAddress a;
    a.text = item;
    a.host = item.substr(scheme.size(), colon > scheme.size() ? colon - scheme.size() : 0);
    const std::string port = colon > scheme.size() ? item.substr(colon + 1) : "";
    char* end = nullptr;
    // The port must be all digits from 1 to 65535. "80x" leaves `end` on 'x', and a value too
    // large for long gives LONG_MAX, so both are refused.
    const long n = std::strtol(port.c_str(), &end, 10);
    if (a.host.empty() || port.empty() || *end != '\0' || n < 1 || n > 65535) {
      return "\"" + item + "\" is not tcp://HOST:PORT (a host, and a port from 1 to 65535)";
    }
    if (a.host.find_first_of(" \t/") != std::string::npos) {
      return "\"" + item + "\" names no host";
    }
    a.port = static_cast<std::uint16_t>(n);
    out.push_back(a);
  }
  return "";
}

// This list decides which keys warningsOf reports as unknown. A key read by the constructor but
// missing here would be warned about although it is used.
const std::vector<std::string>& QelConfiguration::knownKeys() {
  static const std::vector<std::string> keys = {
      "indexName",          "indexerPort",       "reportInterval",     "reportRateThreshold",
      "reportAlarmCount",   "schedulerInterval", "schedulerBatchSize", "journal",
      "metricsPort",        "bindAddress",       "collectorAllow",     "maxConnectionsPerAddress",
      "metricsBindAddress", "metricsAllow",      "bufferLimit",        "searchPort",
      "searchBindAddress",  "searchAllow",       "searchThreads",      "searchShards",
      "searchShardTimeout", "searchConnections"};
  return keys;
}

// The switch covers every enumerator. The final return is reached only by a value outside them.
const char* qelJournalModeName(QelJournalMode mode) {
  switch (mode) {
    case QelJournalMode::fsync:
      return "fsync";
    case QelJournalMode::write:
      return "write";
    case QelJournalMode::off:
      return "off";
  }
  return "?";
}

// Members are built in their declaration order, so file_ must come first. warnings_ and
// searchWarning_ must stay declared after the addresses and allow lists they read. Values are read
// in that order, and the first one that is missing or refused throws. A missing section throws at
// reportInterval.
QelConfiguration::QelConfiguration(const QelString& fileName, int constrSpec,
                                   const QelString& webspace)
    : file_(readFile(fileName, constrSpec)),
      reportInterval_(file_->int32InRange(webspace.str(), "reportInterval", 1, INT32_MAX)),
      reportRateThreshold_(file_->real(webspace.str(), "reportRateThreshold")),
      reportAlarmCount_(file_->int32(webspace.str(), "reportAlarmCount")),
      schedulerInterval_(file_->int32(webspace.str(), "schedulerInterval")),
      schedulerBatchSize_(file_->int32(webspace.str(), "schedulerBatchSize")),
      journalMode_(journalModeOf(*file_, webspace.str())),
      metricsPort_(metricsPortOf(*file_, webspace.str())),
      bufferLimit_(bufferLimitOf(*file_, webspace.str())),
      bindAddress_(addressOf(*file_, webspace.str(), "bindAddress", false)),
      collectorAllow_(blocksOf(*file_, webspace.str(), "collectorAllow", false)),
      maxConnectionsPerAddress_(limitOf(*file_, webspace.str(), "maxConnectionsPerAddress")),
      metricsBindAddress_(addressOf(*file_, webspace.str(), "metricsBindAddress", true)),
      metricsAllow_(blocksOf(*file_, webspace.str(), "metricsAllow", true)),
      searchPort_(searchPortOf(*file_, webspace.str())),
      searchBindAddress_(
          addressOf(*file_, webspace.str(), "searchBindAddress", true, loopbackIpv4())),
      searchAllow_(blocksOf(*file_, webspace.str(), "searchAllow", true)),
      searchThreads_(searchThreadsOf(*file_, webspace.str())),
      searchConnections_(searchConnectionsOf(*file_, webspace.str())),
      searchShards_(searchShardsOf(*file_, webspace.str())),
      searchShardTimeout_(searchShardTimeoutOf(*file_, webspace.str())),
      warnings_(warningsOf(*file_, webspace.str(), bindAddress_, collectorAllow_.has_value())),
      searchWarning_(
          searchWarningOf(*file_, webspace.str(), searchBindAddress_, searchAllow_.has_value())) {
  // The webspace name is checked only after every value has been read. Calling webspaceToIndex
  // here makes a missing or bad indexName stop the start rather than the first lookup.
  const std::string problem = qelFolderNameProblem(webspace.str());
  if (!problem.empty()) {
    throw QelExcFatal("Configuration", kErrConfigValue,
                      file_->path() + ": the webspace name " + problem);
  }
  (void)webspaceToIndex(webspace);
}

// Reads and checks indexName again on each call, through text, so a missing key or a missing
// section throws QelExcFatal. A name that fails qelFolderNameProblem is refused the same way.
QelString QelConfiguration::webspaceToIndex(const QelString& webspace) const {
  const std::string name = file_->text(webspace.str(), "indexName");
  const std::string problem = qelFolderNameProblem(name);
  if (!problem.empty()) refuse(*file_, webspace.str(), "key indexName " + problem);
  return QelString(name);
}
