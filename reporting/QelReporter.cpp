// SPDX-License-Identifier: GPL-2.0-or-later
// QelReporter: the statistics table.
#include "reporting/QelReporter.h"

#include <cstdio>
#include <ctime>
#include <string>

#include "common/QelConsole.h"
#include "common/QelFigures.h"
#include "common/QelStopFlags.h"
#include "common/QelThread.h"
#include "index/QelTextSearchIndexHandle.h"
#include "intake/QelDocBuffer.h"
#include "kernel/config/QelConfiguration.h"
#include "kernel/os/QelOsNotify.h"
#include "kernel/os/QelOsSleep.h"

// For example, newTotal 5 after previousTotal 4294967290 wraps to a difference of 11, and over an
// interval of 10 that is 1.1. A total that went down gives a negative rate.
float qelNewRate(std::uint32_t newTotal, std::uint32_t previousTotal, std::int32_t interval) {
  auto difference = static_cast<std::int32_t>(newTotal - previousTotal);
  return static_cast<float>(static_cast<double>(difference) / static_cast<double>(interval));
}

// The thread is started last, so every member is set before run() reads it. lineBuffer holds one
// formatted row of at most 99 characters.
QelReporter::QelReporter(QelDocBuffer* buffer, const QelString& index,
                         const QelConfiguration* config)
    : configuration(config), docBuffer(buffer), indexName(index), lineBuffer(100) {
  qelStartThread(&QelReporter::entry, this);
}

QelReporter::~QelReporter() = default;

// The configuration is read once, when the thread starts. The stop flag is checked once per pass,
// so a stop can wait up to `interval` seconds plus a status call.
int QelReporter::run() {
  return qelWorkerFrame("unknown exception in QelReporter", [this] {
    const float threshold = configuration->reportRateThreshold();
    const std::int32_t alarmCount = configuration->reportAlarmCount();
    const std::int32_t interval = configuration->reportInterval();
    std::uint32_t previousNew = 0;
    float previousRate = 0.0f;
    std::int32_t rowNumber = 0;
    std::int32_t alarmRowsLeft = 0;
    const QelString header1(kReportHeader1);
    const QelString header2(kReportHeader2);
    QelTextSearchSession session;
    std::string summary;

    while (stopFlag().load() == 0) {
      // The header is printed before rows 0, 6, 12 and so on.
      if (rowNumber % 6 == 0) {
        consolePrint(header1);
        consolePrint(header2);
      }
      docBuffer->retrieveCounters(newCount, changedCount, queued);
      newRate = qelNewRate(newCount, previousNew, interval);
      {
        // No process-wide lock: the engine synchronizes its own calls, and
        // the connections must not wait while it reads its status.
        QelTextSearchIndexHandle handle(session, indexName);
        const QelIndexStatus* status = handle.retrieveStatus();
        qelNoteIndexStatus(*status);

        std::time_t now = std::time(nullptr);
        std::tm local{};
        ::localtime_r(&now, &local);
        char time[32];
        // strftime returns 0 when the time does not fit, and the row then begins with no time.
        std::size_t timeLength = std::strftime(time, sizeof time, "%X", &local);
        std::string row(time, timeLength);

        // snprintf cuts a longer row to fit lineBuffer.
        std::snprintf(reinterpret_cast<char*>(lineBuffer.data()),
                      static_cast<std::size_t>(lineBuffer.length()), kReportRowFormat,
                      static_cast<unsigned long>(newCount), static_cast<double>(newRate),
                      static_cast<unsigned long>(changedCount), static_cast<unsigned long>(queued),
                      status->available != 0 ? "Y" : "N",
                      static_cast<unsigned long>(status->primaryCount),
                      static_cast<unsigned long>(status->secondaryCount),
                      static_cast<unsigned long>(status->scheduledCount));
        row += reinterpret_cast<const char*>(lineBuffer.data());

        // The alarm starts only on a fall below the threshold. With threshold 5, a rate of 6 then
        // 4 marks this row and the next alarmCount-1 rows with three BEL characters. A new fall
        // starts the count over.
        if (previousRate >= threshold && newRate < threshold) alarmRowsLeft = alarmCount;
        if (alarmRowsLeft > 0) {
          --alarmRowsLeft;
          row += "\a\a\a";
        }
        consolePrint(QelString(row));
        char rate[32];
        std::snprintf(rate, sizeof rate, "%.3f", static_cast<double>(newRate));
        summary = "queued " + std::to_string(queued) + ", " + rate + " new/s, index " +
                  (status->available != 0 ? "available" : "not available");
      }
      // The same in a line for the service manager.
      osNotify("STATUS=" + summary);
      osSleepSeconds(interval);
      // Updated after the sleep, so the next row's rate is taken against this row's total.
      previousNew = newCount;
      previousRate = newRate;
      ++rowNumber;
    }
    return 0;
  });
}
