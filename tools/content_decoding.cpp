#include "content_decoding.hpp"

#include <zlib.h>

#include <climits>

#include "genlib/ascii.hpp"

namespace netlace::tools {
namespace {

constexpr std::size_t kOutPiece = 64 * 1024;

// A zlib stream ends its header with a check value: the first two bytes, read as one
// big-endian number, divide by 31, and the method is 8 (deflate).
bool HasZlibHeader(std::string_view body) {
  if (body.size() < 2) return false;
  const unsigned first = static_cast<unsigned char>(body[0]);
  const unsigned second = static_cast<unsigned char>(body[1]);
  return (first & 0x0F) == 8 && (first * 256 + second) % 31 == 0;
}

Decoding Inflate(std::string_view body, int window_bits, bool members, const DecodedSink& sink,
                 std::string& error) {
  z_stream stream{};
  if (inflateInit2(&stream, window_bits) != Z_OK) {
    error = "zlib could not start";
    return Decoding::kBroken;
  }
  std::string out(kOutPiece, '\0');
  Decoding result = Decoding::kDecoded;
  std::size_t offset = 0;
  bool ended = false;
  while (result == Decoding::kDecoded) {
    // zlib counts its input in unsigned int: a body above 4 GiB is fed in parts.
    const std::size_t rest = body.size() - offset;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data() + offset));
    stream.avail_in = static_cast<uInt>(rest > UINT_MAX ? UINT_MAX : rest);
    const uInt fed = stream.avail_in;
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int status = inflate(&stream, Z_NO_FLUSH);
    offset += fed - stream.avail_in;
    const std::size_t produced = out.size() - stream.avail_out;
    if (produced > 0 && !sink(std::string_view(out.data(), produced))) {
      result = Decoding::kSinkStopped;
      break;
    }
    if (status == Z_STREAM_END) {
      // gzip allows members one after the other; anything after a deflate stream is not
      // part of it.
      if (members && offset < body.size()) {
        inflateReset(&stream);
        continue;
      }
      ended = true;
      break;
    }
    if (status == Z_BUF_ERROR && offset == body.size() && produced == 0) break;
    if (status != Z_OK && status != Z_BUF_ERROR) {
      error = stream.msg != nullptr ? stream.msg : "damaged data";
      result = Decoding::kBroken;
    }
  }
  inflateEnd(&stream);
  if (result == Decoding::kDecoded && !ended) {
    error = "the body ends before its compressed data does";
    result = Decoding::kBroken;
  }
  return result;
}

}  // namespace

Decoding DecodeContent(std::string_view content_encoding, std::string_view body,
                       const DecodedSink& sink, std::string& error) {
  std::string coding(genlib::TrimBlanks(content_encoding));
  genlib::LowerCaseInPlace(coding);
  // An empty body stays empty whatever it says it is coded with: HEAD, 204 and 304 carry one.
  if (body.empty() && (coding == "gzip" || coding == "x-gzip" || coding == "deflate")) {
    return Decoding::kDecoded;
  }
  if (coding == "gzip" || coding == "x-gzip") {
    return Inflate(body, 16 + MAX_WBITS, true, sink, error);
  }
  if (coding == "deflate") {
    return Inflate(body, HasZlibHeader(body) ? MAX_WBITS : -MAX_WBITS, false, sink, error);
  }
  return sink(body) ? Decoding::kAsReceived : Decoding::kSinkStopped;
}

}  // namespace netlace::tools
