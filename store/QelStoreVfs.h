// SPDX-License-Identifier: GPL-2.0-or-later
// The database library's file access for the document store, with the file
// layer's fault seam in front of it: the store opens its database through
// this layer, so a test can fail a write (a full disk, a read-only store),
// a sync, a read or an open of the database's files as it fails QelFile's.
// Registered once per process; any thread.
#pragma once

// The name to open databases with (sqlite3_open_v2's last argument).
const char* qelStoreVfsName();
