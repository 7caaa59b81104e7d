/*
 * Works out which request follows a redirect and which URL it goes to, sending nothing and keeping
 * no state. FollowRedirect picks the method and body from the status alone, while ResolveLocation
 * builds the URL from the Location value. The latter uses HasScheme to tell absolute references
 * from relative ones and RemoveDotSegments to settle a merged path.
 */
#include "redirect.hpp"

namespace netlace::tools {
namespace {

// A scheme: a letter, then letters, digits, "+", "-" or ".", then a colon.
bool HasScheme(std::string_view reference) {
  const std::size_t colon = reference.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    const char ch = reference[i];
    const bool letter = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
    const bool other = (ch >= '0' && ch <= '9') || ch == '+' || ch == '-' || ch == '.';
    if (!letter && !(i > 0 && other)) return false;
  }
  return true;
}

}  // namespace

std::optional<RedirectStep> FollowRedirect(int status, std::string_view method) {
  switch (status) {
    case 301:
    case 302:
      if (method == "POST") return RedirectStep{"GET", false};
      return RedirectStep{std::string(method), true};
    case 303:
      if (method == "HEAD") return RedirectStep{"HEAD", false};
      return RedirectStep{"GET", false};
    case 307:
    case 308:
      return RedirectStep{std::string(method), true};
    default:
      return std::nullopt;
  }
}

std::string RemoveDotSegments(std::string_view path) {
  std::string out;
  while (!path.empty()) {
    if (path.substr(0, 3) == "../") {
      path.remove_prefix(3);
    } else if (path.substr(0, 2) == "./") {
      path.remove_prefix(2);
    } else if (path.substr(0, 3) == "/./") {
      path.remove_prefix(2);
    } else if (path == "/.") {
      path = "/";
    } else if (path.substr(0, 4) == "/../" || path == "/..") {
      // The slash after the dots stays in path for the next round: with out "/a/b" and path
      // "/../c", out shrinks to "/a" and path becomes "/c", giving "/a/c".
      path = path.size() == 3 ? std::string_view("/") : path.substr(3);
      const std::size_t last = out.rfind('/');
      out.resize(last == std::string::npos ? 0 : last);
    } else if (path == "." || path == "..") {
      path = {};
    } else {
      // Searching from 1 skips the segment's own leading slash; from 0 the size could be 0 and the
      // loop would never end.
      const std::size_t next = path.find('/', 1);
      const std::size_t size = next == std::string_view::npos ? path.size() : next;
      out.append(path.substr(0, size));
      path.remove_prefix(size);
    }
  }
  return out;
}

std::string ResolveLocation(const HttpUrl& base, std::string_view location) {
  const std::size_t fragment = location.find('#');
  if (fragment != std::string_view::npos) location = location.substr(0, fragment);
  if (HasScheme(location)) return std::string(location);
  const std::string scheme = base.secure ? "https:" : "http:";
  if (location.substr(0, 2) == "//") return scheme + std::string(location);

  const std::string_view target = base.target;
  const std::size_t query = target.find('?');
  const std::string_view base_path = target.substr(0, query);
  std::string result = scheme + "//" + base.authority;
  if (location.empty()) return result + std::string(target);
  if (location.front() == '?') return result + std::string(base_path) + std::string(location);

  // The query is split off before merging so that dots and slashes inside it are left as they
  // came.
  const std::size_t location_query = location.find('?');
  const std::string_view path = location.substr(0, location_query);
  const std::string_view rest = location_query == std::string_view::npos
                                    ? std::string_view()
                                    : location.substr(location_query);
  std::string merged;
  if (!path.empty() && path.front() == '/') {
    merged = path;
  } else {
    // Keeps the base path up to its last slash, so "/a/b" with "c" gives "/a/c". Without a slash,
    // npos + 1 wraps to 0 and nothing is kept.
    merged = base_path.substr(0, base_path.rfind('/') + 1);
    merged += path;
  }
  return result + RemoveDotSegments(merged) + std::string(rest);
}

}  // namespace netlace::tools
