/*
 * Turns bytes into base64, three at a time into four characters, and uses that to build a complete
 * header line, without a line ending, from a user and password.
 */
#include "basic_auth.hpp"

namespace netlace::tools {

std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned group = static_cast<unsigned char>(bytes[i]) << 16 |
                           static_cast<unsigned char>(bytes[i + 1]) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kAlphabet[group >> 18 & 63]);
    out.push_back(kAlphabet[group >> 12 & 63]);
    out.push_back(kAlphabet[group >> 6 & 63]);
    out.push_back(kAlphabet[group & 63]);
  }
  const std::size_t left = bytes.size() - i;
  if (left > 0) {
    // The missing bytes count as zero bits. A lone "M" (77) gives the indexes 19 and 16, so the
    // result is "TQ==".
    unsigned group = static_cast<unsigned char>(bytes[i]) << 16;
    if (left == 2) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[group >> 18 & 63]);
    out.push_back(kAlphabet[group >> 12 & 63]);
    out.push_back(left == 2 ? kAlphabet[group >> 6 & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::string BasicAuthorization(std::string_view user_password) {
  std::string credentials(user_password);
  // Only the first colon matters: "user" becomes "user:", and "user:a:b" stays as it is.
  if (credentials.find(':') == std::string::npos) credentials.push_back(':');
  return "Authorization: Basic " + Base64(credentials);
}

}  // namespace netlace::tools
