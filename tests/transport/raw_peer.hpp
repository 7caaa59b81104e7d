// Test helper: the far end of a loopback connection, made with plain POSIX calls so that it
// is independent of the socket layer under test.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "netlace/message_loop.hpp"

namespace netlace::test {

/// A blocking TCP client on 127.0.0.1. Reads never block: Poll() takes what has arrived, so a
/// test can pump the loop under test in between.
class RawPeer {
 public:
  /// Connects to 127.0.0.1:port (the listener's backlog completes it without the loop), with
  /// the socket buffers given (0: the system's).
  explicit RawPeer(int port, int sendBuffer = 0, int receiveBuffer = 0);
  ~RawPeer();
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  /// Sends everything, blocking while the kernel's buffers are full.
  void Send(std::string_view data);
  /// Takes what has arrived into received; notes the end of the stream in eof, a failed
  /// receive (ECONNRESET, say) in error.
  void Poll();
  /// Shuts the sending side down (FIN); the peer can still send to this end.
  void ShutdownWrite();
  /// Closes normally (FIN).
  void Close();
  /// Closes with a reset (SO_LINGER of 0).
  void Reset();
  /// The local port of this end.
  int LocalPort() const;
  int Descriptor() const noexcept { return fd_; }

  std::string received;
  bool eof = false;
  int error = 0;

 private:
  int fd_ = -1;
};

/// Pumps loop until done() holds or timeout passes, testing done() every few milliseconds as
/// well, for conditions that the loop cannot see (a raw peer's socket); returns done().
bool PumpUntil(MessageLoop& loop, const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(5));

/// A port on 127.0.0.1 where nothing listens (bound once, then released).
int UnusedPort();

}  // namespace netlace::test
