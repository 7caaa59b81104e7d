/*
 * Implements blocking socket peers for tests, on either end of a loopback connection. Reads go
 * through one buffer: ReadResponse puts back what it received beyond its response, and the other
 * reads hand that out before they touch the socket. The scripted server accepts on its own thread
 * and lends each connection to the script for the length of one call. RunBeside covers the
 * opposite case, a peer on a second thread while the caller keeps the message loop going.
 */
#include "support/loopback_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

namespace netlace::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll() takes a negative timeout as no limit. Parts of a millisecond are
// cut off, so 0.9 ms left counts as 0.
int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

RawConnection::~RawConnection() {
  Close();
}

RawConnection& RawConnection::operator=(RawConnection&& other) noexcept {
  // Without this test, assigning a connection to itself would close its own socket.
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    other.fd_ = -1;
    peerClosed_ = other.peerClosed_;
    buffered_ = std::move(other.buffered_);
  }
  return *this;
}

bool RawConnection::Connect(int port) {
  Close();
  peerClosed_ = false;
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    Close();
    return false;
  }
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return true;
}

bool RawConnection::Send(const std::string& bytes) {
  std::size_t sent = 0;
  while (fd_ >= 0 && sent < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // peer into an error return instead of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return fd_ >= 0;
}

std::string RawConnection::ReadSome(std::chrono::milliseconds timeout, std::size_t max) {
  // Bytes left over from ReadResponse come first, without waiting, even if the socket has been
  // closed since.
  if (!buffered_.empty()) {
    std::string out = buffered_.substr(0, max);
    buffered_.erase(0, out.size());
    return out;
  }
  if (fd_ < 0) return {};
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return {};
  std::string out(max, '\0');
  const ssize_t n = ::recv(fd_, out.data(), max, 0);
  // Timeout and end of stream both return an empty string; only this note lets PeerClosed() tell
  // them apart.
  NoteRead(n);
  if (n <= 0) return {};
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string RawConnection::ReadUntilClose(std::chrono::milliseconds timeout) {
  // One deadline covers the whole loop, so a peer that keeps sending small pieces cannot extend
  // it.
  const auto deadline = Clock::now() + timeout;
  std::string out = std::move(buffered_);
  buffered_.clear();
  while (fd_ >= 0) {
    pollfd p{fd_, POLLIN, 0};
    const int ms = RemainingMs(deadline);
    if (ms == 0 || ::poll(&p, 1, ms) <= 0) break;
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    NoteRead(n);
    if (n <= 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  return out;
}

std::string RawConnection::ReadExactly(std::size_t n, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string out;
  while (out.size() < n) {
    // Asks for no more than is missing, so bytes after the first n stay in the buffer or the
    // socket. Once the deadline has passed the timeout is 0, which still collects data that has
    // already arrived.
    std::string part = ReadSome(std::chrono::milliseconds(RemainingMs(deadline)), n - out.size());
    if (part.empty()) break;
    out += part;
  }
  return out;
}

std::string RawConnection::ReadResponse(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Emptying the buffer makes the ReadSome calls below go to the socket.
  std::string data = std::move(buffered_);
  buffered_.clear();
  std::size_t headEnd;
  while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
    std::string part = ReadSome(std::chrono::milliseconds(RemainingMs(deadline)));
    if (part.empty()) return {};
    data += part;
  }
  std::size_t length = 0;
  std::string lower = data.substr(0, headEnd);
  for (char& c : lower)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Searches a lower-case copy of the head, since field names ignore case. The leading line break
  // keeps a name that merely ends in content-length from matching; 17 is the length of the
  // searched text.
  const std::size_t at = lower.find("\r\ncontent-length:");
  if (at != std::string::npos) length = std::stoul(lower.substr(at + 17));
  // With headEnd at 60 and a length of 5, total is 69; of 80 bytes read, the last 11 go back to
  // the buffer.
  const std::size_t total = headEnd + 4 + length;
  while (data.size() < total) {
    std::string part = ReadSome(std::chrono::milliseconds(RemainingMs(deadline)));
    if (part.empty()) return {};
    data += part;
  }
  buffered_ = data.substr(total);
  data.resize(total);
  return data;
}

void RawConnection::ShutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

bool RawConnection::SendWithEnd(const std::string& bytes) {
  // Corked, the bytes stay in the kernel; the shutdown then sends them with the FIN on
  // their segment.
  int one = 1;
  if (fd_ < 0 || ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &one, sizeof one) != 0) return false;
  const bool sent = Send(bytes);
  ShutdownWrite();
  return sent;
}

void RawConnection::Reset() {
  if (fd_ < 0) return;
  // Lingering switched on with a time of zero makes close drop unsent data and send a reset
  // instead of a FIN.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  Close();
}

void RawConnection::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Marks the connection as closed, so a second Close or the destructor does not close a
  // descriptor number that may have been reused.
  fd_ = -1;
}

ScriptedServer::ScriptedServer(Script script) : script_(std::move(script)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listenFd_, 64);
  // The bind used port 0, so the port the system chose has to be read back.
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because Serve uses the listening socket at once.
  thread_ = std::thread([this] { Serve(); });
}

ScriptedServer::~ScriptedServer() {
  stop_ = true;
  const int fd = activeFd_.load();
  // Shut down, not closed: this ends a blocking read in the script, while the RawConnection still
  // owns the descriptor.
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  thread_.join();
  ::close(listenFd_);
}

void ScriptedServer::Serve() {
  int index = 0;
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    // The short timeout lets the loop notice stop_ when nobody connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) continue;
    ++accepted_;
    RawConnection connection(fd);
    // Published before stop_ is tested, while the destructor sets stop_ before it reads activeFd_.
    // Whichever comes first, either the script is skipped or its socket is shut down.
    activeFd_ = fd;
    if (!stop_) script_(connection, index++);
    activeFd_ = -1;
  }
}

bool RunBeside(MessageLoop& loop, const std::function<void()>& peer,
               std::chrono::milliseconds limit) {
  std::atomic<bool> done{false};
  std::thread thread([&] {
    peer();
    // The post wakes the loop, which may block with nothing of its own to do.
    loop.Post([&done] { done = true; });
  });
  const bool finished = loop.WaitFor([&] { return done.load(); }, limit);
  // The thread refers to done and peer, so it is joined before they go out of scope. After a
  // timeout, DoEvents then runs the late post while done still exists.
  thread.join();
  loop.DoEvents();
  return finished;
}

std::pair<std::string, std::string> SplitHead(const std::string& message) {
  const std::size_t at = message.find("\r\n\r\n");
  if (at == std::string::npos) return {message, {}};
  return {message.substr(0, at), message.substr(at + 4)};
}

}  // namespace netlace::testing
