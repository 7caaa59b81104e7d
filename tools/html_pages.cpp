/*
 * Builds whole HTML pages as strings, one for errors and one for directory listings. Both start
 * from the same head, which stops inside the open title element, so each page function goes on
 * with its title and closes that element itself. Text taken from outside is escaped for the place
 * it lands in: character references in text, percent-encoding in links.
 */
#include "html_pages.hpp"

#include "request_path.hpp"

namespace netlace::tools {
namespace {

constexpr std::string_view kHead = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>)";

}  // namespace

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    switch (ch) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += ch;
    }
  }
  return out;
}

std::string PercentEncodeSegment(std::string_view name) {
  return PercentEncode(name, [](unsigned char byte) {
    return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
           (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~';
  });
}

std::string ErrorPage(int status, std::string_view reason, std::string_view detail) {
  // Escaped once here and then used twice, as title and as heading; escaping it again would show
  // the references themselves.
  const std::string title = std::to_string(status) + " " + HtmlEscape(reason);
  std::string page(kHead);
  page += title + "</title>\n</head>\n<body>\n<h1>" + title + "</h1>\n<p>" + HtmlEscape(detail) +
          "</p>\n<hr>\n<p><small>netlace serve</small></p>\n</body>\n</html>\n";
  return page;
}

std::string ListingPage(std::string_view url_path, const std::vector<FileRoot::Entry>& entries,
                        bool more) {
  const std::string title = "Index of " + HtmlEscape(url_path);
  std::string page(kHead);
  page += title + "</title>\n</head>\n<body>\n<h1>" + title + "</h1>\n<ul>\n";
  // The relative link climbs one level only because url_path ends in a slash.
  if (url_path != "/") page += "<li><a href=\"../\">../</a></li>\n";
  for (const FileRoot::Entry& entry : entries) {
    // The slash is added after encoding, since PercentEncodeSegment would turn it into %2F.
    const std::string slash = entry.directory ? "/" : "";
    page += "<li><a href=\"" + PercentEncodeSegment(entry.name) + slash + "\">" +
            HtmlEscape(entry.name) + slash + "</a>";
    if (!entry.directory) page += " (" + std::to_string(entry.size) + " bytes)";
    page += "</li>\n";
  }
  page += "</ul>\n";
  if (more) page += "<p>More entries were left out.</p>\n";
  page += "</body>\n</html>\n";
  return page;
}

}  // namespace netlace::tools
