// The command-line host's reading of a request target: its path and its percent-escapes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace netlace::tools {

/// The path of a request target without its query and fragment: the target itself in
/// origin form ("/a/b?x"), the part after the authority in absolute form
/// ("http://host/a/b"), or nothing for a target of neither form ("*", "host:80", "a/b").
std::optional<std::string_view> RequestPath(std::string_view target);

/// Decodes every "%" and two hex digits into their byte, once; nothing when a "%" is not
/// followed by two hex digits. A "+" stays a "+", as it does in a path.
std::optional<std::string> PercentDecode(std::string_view text);

/// The text with every byte for which keep() is false written as "%" and two upper-case hex
/// digits.
std::string PercentEncode(std::string_view text, bool (*keep)(unsigned char byte));

}  // namespace netlace::tools
