// QelConfiguration: values of one webspace's section.
#include "kernel/config/QelConfiguration.h"

#include <algorithm>
#include <cctype>

#include "kernel/config/QelHome.h"
#include "kernel/lang/QelException.h"

namespace {
std::shared_ptr<const QelIniFile> readFile(const QelString& fileName, int constrSpec) {
  if (constrSpec != 1) {
    throw QelExcFatal("Configuration", kErrConfigValue,
                      "construction mode " + std::to_string(constrSpec) + " of the configuration " +
                          fileName.str() + " is unknown (1 reads and checks every value)");
  }
  return QelIniFile::read(qelHomePath(fileName.str()));
}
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

std::vector<std::string> warningsOf(const QelIniFile& file, const std::string& section) {
  std::vector<std::string> out;
  const std::string where =
      "Configuration warning: " + file.path() + ", section [" + section + "]: ";
  for (const std::string& key : file.keys(section)) {
    const auto& known = QelConfiguration::knownKeys();
    if (std::find(known.begin(), known.end(), key) != known.end()) continue;
    const std::string closest = qelClosestWord(key, known);
    out.push_back(where + "key " + key + " is not one the indexer knows" +
                  (closest.empty() ? "; it is left alone" : "; did you mean " + closest + "?"));
  }
  for (const QelIniFile::Duplicate& d : file.duplicates()) {
    if (d.section != section) continue;
    out.push_back(where + "key " + d.key + " is set on line " + std::to_string(d.firstLine) +
                  " and again on line " + std::to_string(d.laterLine) + "; line " +
                  std::to_string(d.laterLine) + " holds");
  }
  return out;
}

std::int32_t metricsPortOf(const QelIniFile& file, const std::string& section) {
  if (!file.find(section, "metricsPort")) return 0;
  return file.int32InRange(section, "metricsPort", 0, 65535);
}

}  // namespace

const std::vector<std::string>& QelConfiguration::knownKeys() {
  static const std::vector<std::string> keys = {
      "indexName",           "indexerPort",      "reportInterval",
      "reportRateThreshold", "reportAlarmCount", "schedulerInterval",
      "schedulerBatchSize",  "journal",          "metricsPort"};
  return keys;
}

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
      warnings_(warningsOf(*file_, webspace.str())) {}

QelString QelConfiguration::webspaceToIndex(const QelString& webspace) const {
  return QelString(file_->text(webspace.str(), "indexName"));
}
