// SPDX-License-Identifier: GPL-2.0-or-later
// Names that the indexer shares with the other programs of the system (the
// index tool, the event tool): each is written here once.
#pragma once

// The library service that the indexer's text-search indexes belong to.
inline constexpr const char* kExpectedLibraryService = "QELLSSHT";
// The named event that another process sets to stop an indexer started with
// kTermEventOption.
inline constexpr const char* kTermEventName = "qel_tavo_qel_run_term_event";
inline constexpr const char* kTermEventOption = "--UseQELTavoTermEvent";
