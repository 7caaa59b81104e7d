// The command-line host's media types of served files.
#pragma once

#include <string_view>

namespace netlace::tools {

/// The Content-Type value for a file, chosen by the extension of its name (any case);
/// application/octet-stream when the extension is unknown or missing.
std::string_view ContentTypeFor(std::string_view file_name);

}  // namespace netlace::tools
