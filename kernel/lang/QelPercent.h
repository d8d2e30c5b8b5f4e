// SPDX-License-Identifier: GPL-2.0-or-later
// Percent-encoding of URLs (RFC 3986): the unreserved characters (letters,
// digits, '-', '.', '_', '~') and those of `keep` stay, every other byte
// becomes %XX. Used for the URLs of crawled files and the search page's
// links. A pure function; any thread.
#pragma once

#include <string>
#include <string_view>

std::string qelPercentEncode(std::string_view text, std::string_view keep = {});
