// The command-line host's decoding of compressed bodies for `get --compressed`.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace netlace::tools {

/// The decoded bytes, handed on piece by piece so that a small body that unpacks to a large
/// one is never held whole; returns false to stop (the output failed).
using DecodedSink = std::function<bool(std::string_view)>;

/// What DecodeContent() did.
enum class Decoding {
  kDecoded,      ///< the body was gzip or deflate and has been decoded
  kAsReceived,   ///< no coding, identity, or one this client does not know: the bytes as they came
  kBroken,       ///< the coded body is damaged or cut short; error says how
  kSinkStopped,  ///< the sink returned false
};

/// Decodes a body by its Content-Encoding value: "gzip" (or "x-gzip", several members in a
/// row) and "deflate" (zlib-wrapped, or raw as some servers send it), with zlib. Any other
/// value hands the body on as received.
Decoding DecodeContent(std::string_view content_encoding, std::string_view body,
                       const DecodedSink& sink, std::string& error);

}  // namespace netlace::tools
