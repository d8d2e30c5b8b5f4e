// SPDX-License-Identifier: GPL-2.0-or-later
// The administration of each engine, chosen by name or by info file.
#include "index/routing/QelIndexAdmins.h"

#include "index/QelIndexFiles.h"
#include "index/ids/QelIdsIndexAdmin.h"
#include "index/text/QelTextIndexAdmin.h"
#include "kernel/config/QelHome.h"
#include "kernel/lang/QelException.h"
#include "kernel/os/QelFile.h"

std::unique_ptr<QelIndexAdmin> qelIndexAdminForEngine(const std::string& engine,
                                                      QelReportSink report) {
  // Only the ids admin takes the report sink; the text admin is built without one.
  if (engine == "ids") return std::make_unique<QelIdsIndexAdmin>(QelFileIndexEngineOptions{report});
  if (engine == "text") return std::make_unique<QelTextIndexAdmin>();
  // An unknown engine name gives null, which qelIndexAdminOf turns into an error.
  return nullptr;
}

std::unique_ptr<QelIndexAdmin> qelIndexAdminOf(const QelString& name, QelReportSink report) {
  // The name is checked before any file is read, so a name that cannot be a folder gets its own
  // message.
  if (!qelValidFolderName(name.str())) {
    throw QelExcFatal(
        "TextSearch", kErrIndexMissing,
        "\"" + name.str() + "\" is not a valid index name (folder " + qelIndexFolder(name) + ")");
  }
  QelIndexInfoFile info;
  try {
    info = qelExistingIndexInfo(name);
  } catch (const QelExcFileError& e) {
    // A file error while reading the info file becomes a fatal kErrIndexIo with the same text.
    throw QelExcFatal("TextSearch", kErrIndexIo, e.text());
  }
  std::unique_ptr<QelIndexAdmin> admin = qelIndexAdminForEngine(info.engine, std::move(report));
  // The info file names an engine that this build has no admin for.
  if (!admin) {
    throw QelExcFatal("TextSearch", kErrIndexDamaged,
                      "index " + name.str() + " was made for engine \"" + info.engine +
                          "\", which this version does not have (" + qelIndexFolder(name) + "/" +
                          kIndexInfo + ")");
  }
  return admin;
}
