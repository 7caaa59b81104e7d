// The command-line host's decoding of compressed bodies for `get --compressed`.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace netlace::tools {

/// The decoded bytes, handed on piece by piece so that a small body that unpacks to a large
/// one is never held whole; returns false to stop (the output failed).
using DecodedSink = std::function<bool(std::string_view)>;

/// What the decoding did.
enum class Decoding {
  kDecoded,      ///< the body was gzip or deflate and has been decoded
  kAsReceived,   ///< no coding, identity, or one this client does not know: the bytes as they came
  kBroken,       ///< the coded body is damaged or cut short; error says how
  kSinkStopped,  ///< the sink returned false
};

/// Decodes a body by its Content-Encoding value, piece by piece as it comes, so that neither
/// the coded nor the decoded body is ever held whole: "gzip" (or "x-gzip", several members in
/// a row) and "deflate" (zlib-wrapped, or raw as some servers send it), with zlib. Any other
/// value hands the body on as received.
class ContentDecoder {
 public:
  ContentDecoder();
  ~ContentDecoder();
  ContentDecoder(const ContentDecoder&) = delete;
  ContentDecoder& operator=(const ContentDecoder&) = delete;

  /// Starts a body coded as content_encoding says.
  void Begin(std::string_view content_encoding);
  /// Decodes the next piece. kDecoded (or kAsReceived) while all is well so far; kBroken or
  /// kSinkStopped end the body, and later pieces are ignored.
  Decoding Feed(std::string_view piece, const DecodedSink& sink, std::string& error);
  /// The body is complete: kBroken (error says why) when its coded data was damaged or
  /// stopped short.
  Decoding Finish(std::string& error);

 private:
  enum class Coding { kNone, kGzip, kDeflate };
  Decoding Inflate(std::string_view piece, const DecodedSink& sink, std::string& error);
  Decoding Broken(const char* what, std::string& error);

  struct Stream;
  Coding coding_ = Coding::kNone;
  Stream* stream_ = nullptr;
  // The first bytes of a deflate body, until they tell whether it has a zlib header.
  std::string head_;
  std::string error_;
  bool started_ = false;
  bool any_ = false;
  bool ended_ = false;
  Decoding state_ = Decoding::kAsReceived;
};

}  // namespace netlace::tools
