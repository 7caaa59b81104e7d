/*
 * Passes text to genlib's TraceEscaped, which does the escaping.
 */
#include "trace_escape.hpp"

#include "genlib/trace_escape.hpp"

namespace netlace::tools {

std::string EscapeLikeTrace(std::string_view text) {
  return genlib::TraceEscaped(text);
}

}  // namespace netlace::tools
