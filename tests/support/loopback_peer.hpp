// Test support: blocking peers on 127.0.0.1 that run on their own threads, so a test's
// main thread can pump the component's loop while the peer talks to it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <sys/types.h>

#include "netlace/message_loop.hpp"

namespace netlace::testing {

/// One blocking TCP connection (client side or accepted), with a receive timeout.
class RawConnection {
 public:
  explicit RawConnection(int fd = -1) : fd_(fd) {}
  ~RawConnection();
  RawConnection(RawConnection&& other) noexcept : fd_(other.fd_), peerClosed_(other.peerClosed_) {
    other.fd_ = -1;
  }
  RawConnection& operator=(RawConnection&& other) noexcept;
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  /// Connects to 127.0.0.1:port; false when that fails.
  bool Connect(int port);
  /// True while the connection is open.
  bool Open() const noexcept { return fd_ >= 0; }
  /// Sends every byte; false on failure.
  bool Send(const std::string& bytes);
  /// Reads what arrives within the timeout, at most max bytes; empty on close or timeout.
  std::string ReadSome(std::chrono::milliseconds timeout = std::chrono::seconds(5),
                       std::size_t max = 65536);
  /// Reads until the peer closes or the timeout passes.
  std::string ReadUntilClose(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  /// Reads one HTTP response with a Content-Length (or none: head only); empty on timeout.
  std::string ReadResponse(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  /// Reads exactly n bytes unless the peer closes or the timeout passes.
  std::string ReadExactly(std::size_t n,
                          std::chrono::milliseconds timeout = std::chrono::seconds(5));
  /// Closes our side for writing (half-close).
  void ShutdownWrite();
  /// Sends bytes and the end of our stream in one segment: the peer sees no moment in
  /// which the bytes have come and the end has not. False on failure.
  bool SendWithEnd(const std::string& bytes);
  /// Closes with a reset (SO_LINGER 0).
  void Reset();
  /// Closes normally.
  void Close();
  /// The socket, for options a test sets itself.
  int Descriptor() const noexcept { return fd_; }
  /// True once a read found the end of the peer's stream (its FIN), as opposed to a timeout.
  bool PeerClosed() const noexcept { return peerClosed_; }

 private:
  // Notes the end of the stream when recv returned 0.
  void NoteRead(ssize_t n) noexcept {
    if (n == 0) peerClosed_ = true;
  }

  std::string buffered_;
  int fd_;
  bool peerClosed_ = false;
};

/// A listening socket on 127.0.0.1 with a port the system picks; each accepted connection is
/// handed to the script on the server thread, one after the other.
class ScriptedServer {
 public:
  using Script = std::function<void(RawConnection&, int index)>;
  explicit ScriptedServer(Script script);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  /// The port it listens on.
  int Port() const noexcept { return port_; }
  /// How many connections it has accepted.
  int Accepted() const noexcept { return accepted_.load(); }

 private:
  void Serve();
  Script script_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stop_{false};
  std::atomic<int> activeFd_{-1};  // shut down by the destructor so a script cannot hang
  std::thread thread_;
};

/// Runs peer on a thread of its own while this thread pumps loop, so that a blocking peer
/// can talk to a component on that loop; then delivers what is pending. False when the peer
/// did not finish within limit (it is still joined: its reads time out on their own).
bool RunBeside(MessageLoop& loop, const std::function<void()>& peer,
               std::chrono::milliseconds limit = std::chrono::seconds(20));

/// Splits a raw HTTP message at its empty line: the head (without it) and the rest.
std::pair<std::string, std::string> SplitHead(const std::string& message);

}  // namespace netlace::testing
