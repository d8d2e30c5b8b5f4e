// SPDX-License-Identifier: GPL-2.0-or-later
// The one place that picks the administration of an index's engine: from
// the index's info file for an index that exists, from the engine's name
// for one to be made. Any thread; each admin is its caller's.
#pragma once

#include <memory>
#include <string>

#include "index/QelIndexAdmin.h"
#include "index/QelReportSink.h"

// The administration of the engine index `name` was made for. Throws
// QelExcFatal: kErrIndexMissing when the index does not exist or `name`
// cannot name one, kErrIndexDamaged when its info file is damaged,
// kErrIndexIo when it cannot be read.
std::unique_ptr<QelIndexAdmin> qelIndexAdminOf(const QelString& name,
                                               QelReportSink report = qelStandardOutputSink());
// The administration of engine `engine` ("ids" or "text"), to make an index
// with; null for an engine there is not.
std::unique_ptr<QelIndexAdmin> qelIndexAdminForEngine(
    const std::string& engine, QelReportSink report = qelStandardOutputSink());
