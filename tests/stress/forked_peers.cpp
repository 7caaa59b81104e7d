// Stress test support: a child process for the peers, reporting through a pipe.
#include "stress/forked_peers.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace netlace::stress {

// Forks a child that runs the given body and streams text lines through a pipe, while the parent
// gathers them for lookup by key. Both processes hold a copy of the object, but fd_ is the write
// end in the child and the read end in the parent. Done() has to be polled, since it alone fills
// the report that Value() and Number() search.
ForkedPeers::ForkedPeers(const std::function<void(ForkedPeers&)>& body) {
  int ends[2];
  if (::pipe(ends) != 0) {
    done_ = true;
    return;
  }
  child_ = ::fork();
  if (child_ == 0) {
    ::close(ends[0]);
    fd_ = ends[1];
    body(*this);
    Say("end");
    // No atexit handlers, no test framework teardown: the parent owns all of that.
    ::_exit(0);
  }
  ::close(ends[1]);
  // With the parent's copy of the write end closed, read() returns 0 once the child's copy closes
  // too, so Done() finishes even without an end line.
  fd_ = ends[0];
  if (child_ < 0) done_ = true;
}

ForkedPeers::~ForkedPeers() {
  if (child_ > 0) {
    if (!done_) ::kill(child_, SIGKILL);
    int status = 0;
    ::waitpid(child_, &status, 0);
  }
  if (fd_ >= 0) ::close(fd_);
}

void ForkedPeers::Say(const std::string& line) {
  const std::string text = line + "\n";
  std::size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = ::write(fd_, text.data() + sent, text.size() - sent);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

bool ForkedPeers::Done() {
  while (!done_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) break;
    char buffer[4096];
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n <= 0) {
      done_ = true;
      break;
    }
    report_.append(buffer, static_cast<std::size_t>(n));
    if (report_.find("\nend\n") != std::string::npos || report_.rfind("end\n", 0) == 0) {
      done_ = true;
    }
  }
  return done_;
}

std::string ForkedPeers::Value(const std::string& key) const {
  const std::string wanted = "\n" + key + " ";
  // The added line feed lets a key match at a line start only, the first line included.
  const std::string text = "\n" + report_;
  const std::size_t at = text.find(wanted);
  if (at == std::string::npos) return {};
  const std::size_t start = at + wanted.size();
  return text.substr(start, text.find('\n', start) - start);
}

long long ForkedPeers::Number(const std::string& key) const {
  const std::string value = Value(key);
  return value.empty() ? -1 : std::strtoll(value.c_str(), nullptr, 10);
}

}  // namespace netlace::stress
