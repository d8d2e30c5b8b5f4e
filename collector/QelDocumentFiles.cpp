// Content types and URLs of local files.
#include "collector/QelDocumentFiles.h"

#include <algorithm>
#include <cctype>

namespace {

std::string lowerExtension(std::string_view name) {
  auto dot = name.rfind('.');
  auto slash = name.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  std::string ext(name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

// Valid UTF-8 (shortest forms, no surrogates, at most U+10FFFF); with
// `cut`, a sequence cut by the end of `s` counts as valid.
bool isUtf8(std::string_view s, bool cut) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    for (std::size_t k = 1; k < len; ++k) {
      if (i + k >= n) return cut;  // cut at the end of the sniffed part
      auto d = static_cast<unsigned char>(s[i + k]);
      if (d < (k == 1 ? lo : 0x80) || d > (k == 1 ? hi : 0xBF)) return false;
    }
    i += len;
  }
  return true;
}

}  // namespace

std::optional<std::string> qelDocumentContentType(std::string_view fileName,
                                                  std::string_view start) {
  if (start.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string ext = lowerExtension(fileName);
  if (ext == "html" || ext == "htm") return "text/html";
  if (ext == "txt") return "text/plain";
  if (isUtf8(start, start.size() >= kTextSniffBytes)) return "text/plain";
  return std::nullopt;
}

std::string qelUrlEncodePath(std::string_view text) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (std::isalnum(c) || std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) !=
                               std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

std::string qelDocumentUrl(const std::string& baseUrl, const std::string& absoluteFolder,
                           const std::string& relative) {
  std::string base = baseUrl.empty() ? "file://" + qelUrlEncodePath(absoluteFolder) : baseUrl;
  if (base.empty() || base.back() != '/') base.push_back('/');
  return base + qelUrlEncodePath(relative);
}
