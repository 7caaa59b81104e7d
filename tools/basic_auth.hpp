// The command-line host's Basic credentials for `get -u user:password`.
#pragma once

#include <string>
#include <string_view>

namespace netlace::tools {

/// The bytes in base64 with padding (RFC 4648, the standard alphabet).
std::string Base64(std::string_view bytes);

/// The Authorization header line for "user:password" with the Basic scheme (RFC 7617); a
/// text without a colon is a user with an empty password.
std::string BasicAuthorization(std::string_view user_password);

}  // namespace netlace::tools
