// Real-peer test support: finding the peers, files, free ports and the host's reports.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace netlace::peers {

/// The full path of a program on PATH (or in /usr/sbin, /sbin), or the empty text when it
/// is not installed.
std::string FindProgram(const std::string& name);
/// The path of the netlace command-line host built with these tests.
std::string ToolPath();
/// A TCP port on 127.0.0.1 that was free a moment ago (for peers that must be told one).
int FreePort();
/// The bytes of a file (empty when it cannot be read).
std::string ReadFile(const std::string& name);
/// Writes bytes to a file, replacing it.
void WriteFile(const std::string& name, const std::string& bytes);
/// Bytes of every value, repeatable from the seed.
std::string RandomBytes(std::size_t count, unsigned seed);
/// Makes a sparse file of size bytes (at least 1 MiB) with a MiB of random bytes at its
/// start, its middle and its end, so that a large file costs little disk and still shows
/// every byte value where a copy could go wrong.
void WriteSparseFile(const std::string& name, std::size_t size);
/// True when the two files hold the same bytes (read a MiB at a time).
bool SameFileBytes(const std::string& a, const std::string& b);
/// The items of a report of the host (`/echo`, `get --dump`): "name: value" lines.
std::map<std::string, std::string> ParseReport(const std::string& text);
/// The body elements of a report joined, still escaped as the report writes them.
std::string ReportBody(const std::map<std::string, std::string>& report);
/// How often needle occurs in text.
std::size_t CountOf(const std::string& text, const std::string& needle);
/// The flags every run of headless Chromium needs here: no GPU, no network of its own, the
/// profile directory given; the sandbox cannot start as root.
std::vector<std::string> BrowserFlags(const std::string& profileDir);

}  // namespace netlace::peers

/// Skips the test unless a program is installed; names the variable that holds its path.
#define NETLACE_REQUIRE_PROGRAM(variable, name)                     \
  const std::string variable = ::netlace::peers::FindProgram(name); \
  if (variable.empty()) GTEST_SKIP() << name " is not installed"
