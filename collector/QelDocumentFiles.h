// What the collector makes of a local file: whether it is a document (HTML
// or text) and of which content type, and the URL it gets. Pure functions
// of names and bytes, used by the crawler and tested on their own.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Bytes of a file's start that decide whether its content is text.
inline constexpr std::size_t kTextSniffBytes = 8192;

// "text/html" for .html and .htm, "text/plain" for .txt and for any other
// file whose start is text (UTF-8 without NUL bytes; a sequence cut at the
// end of a `start` of kTextSniffBytes counts as whole); nothing for what is not text. A .html,
// .htm or .txt file is taken in any encoding but not with NUL bytes.
std::optional<std::string> qelDocumentContentType(std::string_view fileName,
                                                  std::string_view start);

// `text` with every byte that a URL path cannot hold as it is written as
// %XX ('/' stays).
std::string qelUrlEncodePath(std::string_view text);

// The URL of a file at `relative` (with '/' between folders) below the
// crawled folder: `baseUrl` + "/" + relative (one slash between them); with
// no base, "file://" + the folder's absolute path.
std::string qelDocumentUrl(const std::string& baseUrl, const std::string& absoluteFolder,
                           const std::string& relative);
