/*
 * Builds the header lines of one request from the user's options and the state of the transfer.
 * The user's lines are copied first, without credentials once a redirect has left the first
 * origin, and each default line is then added only if the user gave no header of that name.
 */
#include "get_request.hpp"

#include "basic_auth.hpp"
#include "demo_client.hpp"
#include "genlib/ascii.hpp"

namespace netlace::tools {
namespace {

// A line without a colon gives an empty name, which equals none of the header names tested below.
std::string_view NameOf(std::string_view line) {
  const std::size_t colon = line.find(':');
  return colon == std::string_view::npos ? std::string_view() : line.substr(0, colon);
}

bool IsCredential(std::string_view line) {
  const std::string_view name = NameOf(line);
  return genlib::EqualsIgnoreCase(name, "Authorization") ||
         genlib::EqualsIgnoreCase(name, "Cookie");
}

}  // namespace

bool HasHeader(const std::vector<std::string>& headers, std::string_view name) {
  for (const std::string& line : headers) {
    if (genlib::EqualsIgnoreCase(NameOf(line), name)) return true;
  }
  return false;
}

std::vector<std::string> RequestHeaderLines(const GetOptions& options, const GetRequest& request) {
  std::vector<std::string> lines;
  for (const std::string& line : options.headers) {
    if (request.first_origin || !IsCredential(line)) lines.push_back(line);
  }
  if (options.user && request.first_origin && !HasHeader(options.headers, "Authorization")) {
    lines.push_back(BasicAuthorization(*options.user));
  }
  if (options.compressed && !HasHeader(options.headers, "Accept-Encoding")) {
    lines.push_back("Accept-Encoding: deflate, gzip");
  }
  // A body that is present but empty still gets this line.
  if (request.body && !HasHeader(options.headers, "Content-Type")) {
    lines.push_back("Content-Type: application/x-www-form-urlencoded");
  }
  return lines;
}

}  // namespace netlace::tools
