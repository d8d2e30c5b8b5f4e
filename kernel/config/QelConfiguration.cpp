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
}  // namespace

QelConfiguration::QelConfiguration(const QelString& fileName, int constrSpec,
                                   const QelString& webspace)
    : file_(readFile(fileName, constrSpec)),
      reportInterval_(file_->int32InRange(webspace.str(), "reportInterval", 1, INT32_MAX)),
      reportRateThreshold_(file_->real(webspace.str(), "reportRateThreshold")),
      reportAlarmCount_(file_->int32(webspace.str(), "reportAlarmCount")),
      schedulerInterval_(file_->int32(webspace.str(), "schedulerInterval")),
      schedulerBatchSize_(file_->int32(webspace.str(), "schedulerBatchSize")) {}

QelString QelConfiguration::webspaceToIndex(const QelString& webspace) const {
  return QelString(file_->text(webspace.str(), "indexName"));
}
