// A file of any size to every client, in constant memory: the body leaves piece by piece, as
// each connection's socket has room for it.
//   stream_file FILE [PORT]    (default 8080; 0 takes a free port)
// It prints the port it listens on and runs until it is killed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <netlace/netlace.hpp>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace {

class Streamer : public netlace::NetlaceEvents {
 public:
  Streamer(netlace::Netlace& endpoint, int file, off_t size)
      : endpoint_(endpoint), file_(file), size_(size) {}

  void Request(std::int16_t nCID, const std::string&, const std::string&) override {
    endpoint_.AddHeader(nCID, "Content-Type: application/octet-stream");
    endpoint_.AddHeader(nCID, "Content-Length: " + std::to_string(size_));
    // Sends the head and returns at once; SendReady asks for the body (1: a HEAD request,
    // whose answer is the head alone).
    if (endpoint_.StartResponse(nCID, netlace::Variant(std::int32_t{200})) == 0) offset_[nCID] = 0;
  }

  void SendReady(std::int16_t nCID) override {
    off_t& offset = offset_[nCID];
    if (offset >= size_) {
      offset_.erase(nCID);
      endpoint_.EndResponse(nCID);
      return;
    }
    piece_.resize(256 * 1024);
    const ssize_t got = pread(file_, piece_.data(), piece_.size(), offset);
    if (got <= 0) {
      // The file shrank under us: the client cannot get what the head promised.
      offset_.erase(nCID);
      endpoint_.CloseConnection(nCID);
      return;
    }
    piece_.resize(static_cast<std::size_t>(got));
    offset += got;
    endpoint_.SendPiece(nCID, piece_);
  }

  void Disconnected(std::int16_t nCID) override { offset_.erase(nCID); }

 private:
  netlace::Netlace& endpoint_;
  int file_;
  off_t size_;
  std::map<std::int16_t, off_t> offset_;  // how far each connection's body has come
  std::string piece_;                     // one buffer for every piece read
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: stream_file FILE [PORT]\n");
    return 64;
  }
  const int file = open(argv[1], O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (file < 0 || fstat(file, &st) != 0 || !S_ISREG(st.st_mode)) {
    std::fprintf(stderr, "stream_file: %s is no readable regular file\n", argv[1]);
    return 66;
  }
  netlace::MessageLoop loop;
  netlace::Netlace endpoint(loop);
  Streamer events(endpoint, file, st.st_size);
  endpoint.SetEvents(&events);
  endpoint.LocalPort(netlace::Variant(std::int32_t{argc > 2 ? std::atoi(argv[2]) : 8080}));
  std::printf("listening on port %d\n", endpoint.LocalPort().ToLong());
  std::fflush(stdout);
  loop.Run();
}
