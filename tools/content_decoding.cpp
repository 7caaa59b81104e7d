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

}  // namespace

struct ContentDecoder::Stream {
  z_stream z{};
  std::string out = std::string(kOutPiece, '\0');
};

ContentDecoder::ContentDecoder() = default;

ContentDecoder::~ContentDecoder() {
  if (stream_ != nullptr) inflateEnd(&stream_->z);
  delete stream_;
}

void ContentDecoder::Begin(std::string_view content_encoding) {
  std::string coding(genlib::TrimBlanks(content_encoding));
  genlib::LowerCaseInPlace(coding);
  coding_ = coding == "gzip" || coding == "x-gzip" ? Coding::kGzip
            : coding == "deflate"                  ? Coding::kDeflate
                                                   : Coding::kNone;
  if (stream_ != nullptr) inflateEnd(&stream_->z);
  delete stream_;
  stream_ = nullptr;
  head_.clear();
  error_.clear();
  started_ = false;
  any_ = false;
  ended_ = false;
  state_ = coding_ == Coding::kNone ? Decoding::kAsReceived : Decoding::kDecoded;
}

Decoding ContentDecoder::Feed(std::string_view piece, const DecodedSink& sink, std::string& error) {
  if (state_ == Decoding::kBroken || state_ == Decoding::kSinkStopped || piece.empty()) {
    return state_;
  }
  any_ = true;
  if (coding_ == Coding::kNone) {
    if (!sink(piece)) state_ = Decoding::kSinkStopped;
    return state_;
  }
  if (!started_) {
    // A deflate body is zlib-wrapped or raw: its first two bytes tell which.
    if (coding_ == Coding::kDeflate && head_.size() + piece.size() < 2) {
      head_.append(piece);
      return state_;
    }
    std::string first = std::move(head_);
    first.append(piece);
    const int window_bits = coding_ == Coding::kGzip ? 16 + MAX_WBITS
                            : HasZlibHeader(first)   ? MAX_WBITS
                                                     : -MAX_WBITS;
    stream_ = new Stream;
    if (inflateInit2(&stream_->z, window_bits) != Z_OK) {
      return Broken("zlib could not start", error);
    }
    started_ = true;
    return Inflate(first, sink, error);
  }
  return Inflate(piece, sink, error);
}

Decoding ContentDecoder::Inflate(std::string_view piece, const DecodedSink& sink,
                                 std::string& error) {
  z_stream& z = stream_->z;
  std::string& out = stream_->out;
  std::size_t offset = 0;
  while (offset < piece.size() || !ended_) {
    if (ended_) {
      // gzip allows members one after the other; anything after a deflate stream is not
      // part of it.
      if (coding_ != Coding::kGzip) return state_;
      inflateReset(&z);
      ended_ = false;
    }
    // zlib counts its input in unsigned int: a piece above 4 GiB is fed in parts.
    const std::size_t rest = piece.size() - offset;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data() + offset));
    z.avail_in = static_cast<uInt>(rest > UINT_MAX ? UINT_MAX : rest);
    const uInt fed = z.avail_in;
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int status = inflate(&z, Z_NO_FLUSH);
    offset += fed - z.avail_in;
    const std::size_t produced = out.size() - z.avail_out;
    if (produced > 0 && !sink(std::string_view(out.data(), produced))) {
      return state_ = Decoding::kSinkStopped;
    }
    if (status == Z_STREAM_END) {
      ended_ = true;
      continue;
    }
    // All of the piece is in and zlib has nothing more to give: the next piece goes on.
    if (status == Z_BUF_ERROR || (status == Z_OK && offset == piece.size() && z.avail_out > 0)) {
      if (offset == piece.size()) return state_;
      continue;
    }
    if (status != Z_OK) {
      return Broken(z.msg != nullptr ? z.msg : "damaged data", error);
    }
  }
  return state_;
}

Decoding ContentDecoder::Finish(std::string& error) {
  // An empty body stays empty whatever it says it is coded with: HEAD, 204 and 304 carry one.
  if (state_ == Decoding::kDecoded && any_ && !ended_) {
    return Broken("the body ends before its compressed data does", error);
  }
  if (state_ == Decoding::kBroken) error = error_;
  return state_;
}

Decoding ContentDecoder::Broken(const char* what, std::string& error) {
  error_ = what;
  error = error_;
  return state_ = Decoding::kBroken;
}

}  // namespace netlace::tools
