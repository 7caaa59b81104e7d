// The command-line host's HTML pages: the answers to errors and the directory listing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "file_root.hpp"

namespace netlace::tools {

/// The text with &, <, >, " and ' written as character references, so that it stays text
/// inside an HTML element or a quoted attribute whatever bytes it holds.
std::string HtmlEscape(std::string_view text);

/// A name percent-encoded for one segment of a URL path: every byte but the letters,
/// digits, "-", ".", "_" and "~" as "%" and two hex digits ("a b/ü" gives "a%20b%2F%C3%BC").
std::string PercentEncodeSegment(std::string_view name);

/// A small HTML page for an error answer: the status and reason as its title and heading,
/// and a sentence of detail (escaped here).
std::string ErrorPage(int status, std::string_view reason, std::string_view detail);

/// The HTML listing of a directory: url_path is the path it was asked for (decoded, with
/// its trailing slash), entries what FileRoot::List() found. Directories come with a
/// trailing slash; names are escaped as text and encoded in their links; a link to the
/// parent comes first below the root; more says that entries were left out.
std::string ListingPage(std::string_view url_path, const std::vector<FileRoot::Entry>& entries,
                        bool more);

}  // namespace netlace::tools
