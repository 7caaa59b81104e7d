// Internal header: the escaping that makes any text fit on one printable trace line.
#pragma once

#include <string>
#include <string_view>

namespace netlace::genlib {

/// Appends text to out with bytes 32 to 126 as they are and every other byte as "[" its
/// decimal code "]" ("\r\n" becomes "[13][10]", byte 255 "[255]"); a "[" in the text stays.
void AppendTraceEscaped(std::string_view text, std::string& out);

/// The length of the text's first run of bytes 32 to 126: the whole text when nothing in it
/// is to be escaped.
std::size_t TracePrintableRun(std::string_view text) noexcept;

/// The escaped form of text, as AppendTraceEscaped writes it.
std::string TraceEscaped(std::string_view text);

}  // namespace netlace::genlib
