// QelConfiguration: values of one webspace's section.
#include "kernel/config/QelConfiguration.h"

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

}  // namespace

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
      journalMode_(journalModeOf(*file_, webspace.str())) {}

QelString QelConfiguration::webspaceToIndex(const QelString& webspace) const {
  return QelString(file_->text(webspace.str(), "indexName"));
}
