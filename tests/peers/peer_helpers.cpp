/*
 * Small independent helpers shared by the peer tests. They locate programs and ports, create and
 * compare files, take apart the host's text reports and supply browser flags. Most results signal
 * failure by an empty or zero value instead of an exception, so callers have to check for it.
 */
#include "peer_helpers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <vector>

namespace netlace::peers {

// The first executable match wins, in PATH order, with the sbin directories last. A PATH of
// "/a::/b" is searched as /a, /b, /usr/sbin, /sbin, the empty entry being skipped.
std::string FindProgram(const std::string& name) {
  // Servers such as nginx live in the sbin directories, which a user's PATH may lack.
  const char* path = std::getenv("PATH");
  std::stringstream dirs(std::string(path != nullptr ? path : "/usr/bin:/bin") +
                         ":/usr/sbin:/sbin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// The environment variable wins over the path compiled in, so another build can be tested without
// recompiling. The last resort is a bare name with no directory.
std::string ToolPath() {
  if (const char* path = std::getenv("NETLACE_TOOL")) return path;
#ifdef NETLACE_TOOL
  return NETLACE_TOOL;
#else
  return "netlace";
#endif
}

int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = 0;
  // The zeroed address asks for port 0, which makes the system pick a free one; getsockname then
  // tells which. The result stays 0 if either call fails.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

// A missing file and an empty one give the same result.
std::string ReadFile(const std::string& name) {
  std::ifstream file(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& name, const std::string& bytes) {
  // The temporary stream is closed at the end of this statement, so the bytes are handed to the
  // system before a peer is started on the file.
  std::ofstream(name, std::ios::binary | std::ios::trunc) << bytes;
}

std::string RandomBytes(std::size_t count, unsigned seed) {
  std::mt19937 engine(seed);
  // Draws int because the standard does not allow char as the type of this distribution.
  std::uniform_int_distribution<int> byte(0, 255);
  std::string bytes(count, '\0');
  for (char& ch : bytes)
    ch = static_cast<char>(byte(engine));
  return bytes;
}

void WriteSparseFile(const std::string& name, std::size_t size) {
  { std::ofstream(name, std::ios::binary); }
  std::filesystem::resize_file(name, size);
  // Opening with both in and out keeps the size just set; out alone would truncate the file again.
  std::fstream file(name, std::ios::binary | std::ios::in | std::ios::out);
  unsigned seed = 1;
  // For 8 MiB the islands start at 0, 4 MiB and 7 MiB. Each has its own seed, so a copy that swaps
  // them is noticed.
  for (const std::size_t at : {std::size_t{0}, size / 2, size - (1u << 20)}) {
    const std::string island = RandomBytes(1u << 20, seed++);
    file.seekp(static_cast<std::streamoff>(at));
    file.write(island.data(), static_cast<std::streamsize>(island.size()));
  }
}

bool SameFileBytes(const std::string& a, const std::string& b) {
  std::ifstream x(a, std::ios::binary);
  std::ifstream y(b, std::ios::binary);
  std::vector<char> p(1 << 20);
  std::vector<char> q(1 << 20);
  while (x && y) {
    x.read(p.data(), static_cast<std::streamsize>(p.size()));
    y.read(q.data(), static_cast<std::streamsize>(q.size()));
    // Comparing the counts first catches files of different length and keeps std::equal within the
    // bytes just read.
    if (x.gcount() != y.gcount() || !std::equal(p.begin(), p.begin() + x.gcount(), q.begin())) {
      return false;
    }
  }
  // A file that could not be opened never reaches end of file, so the answer is then false, even
  // when both are missing.
  return x.eof() && y.eof();
}

std::map<std::string, std::string> ParseReport(const std::string& text) {
  std::map<std::string, std::string> items;
  std::stringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // Splits at the first ": " only, so "body[1]: a: b" gives the key "body[1]" and the value "a:
    // b". A repeated name keeps its last value.
    const std::size_t colon = line.find(": ");
    if (colon == std::string::npos) continue;
    items[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return items;
}

std::string ReportBody(const std::map<std::string, std::string>& report) {
  std::string body;
  const auto count = report.find("body");
  if (count == report.end()) return body;
  // The "body" item holds the number of elements, which are numbered from 1: "body: 2", "body[1]:
  // ab" and "body[2]: cd" give "abcd". Text that is no number counts as 0.
  const int elements = std::atoi(count->second.c_str());
  for (int i = 1; i <= elements; ++i) {
    const auto element = report.find("body[" + std::to_string(i) + "]");
    if (element != report.end()) body += element->second;
  }
  return body;
}

std::size_t CountOf(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  // Continues behind each match, so overlapping ones are not counted: "aaa" holds "aa" once.
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

std::vector<std::string> BrowserFlags(const std::string& profileDir) {
  std::vector<std::string> flags{"--headless",
                                 "--disable-gpu",
                                 "--no-first-run",
                                 "--disable-background-networking",
                                 "--disable-component-update",
                                 "--disable-sync",
                                 "--user-data-dir=" + profileDir};
  // Tests the effective user, so the sandbox stays on for ordinary accounts.
  if (geteuid() == 0) flags.push_back("--no-sandbox");
  return flags;
}

}  // namespace netlace::peers
