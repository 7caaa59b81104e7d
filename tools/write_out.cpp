/*
 * Turns a format into parts once and then fills them in for each transfer. Parse looks names up in
 * kVariables and stores their indexes, and Expand calls the function found at each index. The
 * table size serves as the index that means no variable, so both methods must use the same table.
 */
#include "write_out.hpp"

#include <array>
#include <cstdio>

namespace netlace::tools {
namespace {

std::string Seconds(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.6f", value);
  return buffer;
}

using Facts = TransferFacts;

// Every variable a format may name, with how it is written: times as seconds with six
// decimals, as curl writes them.
struct Variable {
  std::string_view name;
  std::string (*value)(const Facts&);
};
// The size must match the entries: a larger one would leave an entry with an empty name and a null
// function, which "%{}" would find and Expand would call.
constexpr std::array<Variable, 15> kVariables{{
    {"content_type", [](const Facts& f) { return f.content_type; }},
    {"exitcode", [](const Facts& f) { return std::to_string(f.exitcode); }},
    {"http_code", [](const Facts& f) { return f.http_code; }},
    {"http_version", [](const Facts& f) { return f.http_version; }},
    {"num_connects", [](const Facts& f) { return std::to_string(f.num_connects); }},
    {"num_redirects", [](const Facts& f) { return std::to_string(f.num_redirects); }},
    {"redirect_url", [](const Facts& f) { return f.redirect_url; }},
    {"response_code", [](const Facts& f) { return f.http_code; }},
    {"size_download", [](const Facts& f) { return std::to_string(f.size_download); }},
    {"size_upload", [](const Facts& f) { return std::to_string(f.size_upload); }},
    {"time_connect", [](const Facts& f) { return Seconds(f.time_connect); }},
    {"time_redirect", [](const Facts& f) { return Seconds(f.time_redirect); }},
    {"time_starttransfer", [](const Facts& f) { return Seconds(f.time_starttransfer); }},
    {"time_total", [](const Facts& f) { return Seconds(f.time_total); }},
    {"url_effective", [](const Facts& f) { return f.url_effective; }},
}};

// The escapes a format may hold after a backslash, and what each stands for.
const char* Escaped(char ch) {
  switch (ch) {
    case 'n':
      return "\n";
    case 'r':
      return "\r";
    case 't':
      return "\t";
    case '\\':
      return "\\";
    default:
      // Null tells Parse to keep the backslash as plain text, so "\q" stays two characters.
      return nullptr;
  }
}

}  // namespace

std::vector<std::string_view> WriteOut::Variables() {
  std::vector<std::string_view> names;
  for (const Variable& variable : kVariables)
    names.push_back(variable.name);
  return names;
}

std::optional<WriteOut> WriteOut::Parse(std::string_view format, std::string& error) {
  WriteOut out;
  std::string literal;
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char ch = format[i];
    // At the end of the format next is a zero character, which matches no escape, so a last "\" or
    // "%" is kept as it is.
    const char next = i + 1 < format.size() ? format[i + 1] : '\0';
    if (ch == '\\' && Escaped(next) != nullptr) {
      literal += Escaped(next);
      ++i;
    } else if (ch == '%' && next == '%') {
      // Both signs are consumed here, so "%%{http_code}" gives the text "%{http_code}" and no
      // variable.
      literal += '%';
      ++i;
    } else if (ch == '%' && next == '{') {
      const std::size_t close = format.find('}', i + 2);
      if (close == std::string_view::npos) {
        error = "unterminated %{ in --write-out";
        return std::nullopt;
      }
      const std::string_view name = format.substr(i + 2, close - i - 2);
      std::size_t index = 0;
      while (index < kVariables.size() && kVariables[index].name != name)
        ++index;
      if (index == kVariables.size()) {
        error = "unknown --write-out variable %{" + std::string(name) + "}";
        return std::nullopt;
      }
      // Each part owns the text before its variable: "code %{http_code}\n" gives "code " with
      // index 2, then a line feed with index 15, the table size.
      out.parts_.push_back({std::move(literal), index});
      // A moved-from string has no specified content, so it is emptied before reuse.
      literal.clear();
      i = close;
    } else {
      literal += ch;
    }
  }
  // The text after the last variable gets a part of its own, even when empty.
  out.parts_.push_back({std::move(literal), kVariables.size()});
  return out;
}

std::string WriteOut::Expand(const TransferFacts& facts) const {
  std::string text;
  for (const Part& part : parts_) {
    text += part.literal;
    if (part.variable < kVariables.size()) text += kVariables[part.variable].value(facts);
  }
  return text;
}

}  // namespace netlace::tools
