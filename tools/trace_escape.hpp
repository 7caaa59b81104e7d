// The command-line host's escaping of received text for one-line reports.
#pragma once

#include <string>
#include <string_view>

namespace netlace::tools {

/// Escapes text as trace lines are (the library's own escaping): characters 32 to 126 stay,
/// every other byte becomes "[" its decimal code "]", so a report line never holds a line
/// end or a raw byte.
std::string EscapeLikeTrace(std::string_view text);

}  // namespace netlace::tools
