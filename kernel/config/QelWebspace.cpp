// SPDX-License-Identifier: GPL-2.0-or-later
// QelWebspace: the webspace's listening port.
#include "kernel/config/QelWebspace.h"

#include "kernel/config/QelHome.h"
#include "kernel/config/QelIniFile.h"

// The section is the webspace name as given, and the port is read once here; a later read() of the
// same file leaves this object's port unchanged.
QelWebspace::QelWebspace(const QelString& name, const QelString& product)
    : indexerPort_(QelIniFile::current(qelHomePath(product.str() + ".ini"))
                       ->int32InRange(name.str(), "indexerPort", 1, 65535)) {}
