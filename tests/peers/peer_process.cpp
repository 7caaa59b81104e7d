/*
 * Starts child processes on pipes and bounds the time spent on them. Spawn() forks and execs a
 * child in its own process group, WaitUntil() reaps it by polling, and KillGroup() ends it. Run()
 * joins these into one blocking call that feeds input and collects both outputs. A PeerProcess
 * object spreads them over its life instead: the constructor spawns, ReadLine() takes lines from
 * the pipe, and Stop() and Wait() record the exit status that the destructor consults before it
 * kills.
 */
#include "peer_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace netlace::peers {
namespace {

using Clock = std::chrono::steady_clock;

// A process killed by SIGKILL (9) gives 137, the shell's convention, so tests can tell it from an
// ordinary exit.
int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Starts argv with the given descriptors as its standard streams (-1: /dev/null), in a
// process group of its own. Returns the pid, or -1.
pid_t Spawn(const std::vector<std::string>& argv, int in_fd, int out_fd, int err_fd) {
  // A peer that goes away early must not take the test process with it.
  signal(SIGPIPE, SIG_IGN);
  // The pointers borrow from argv and are collected before fork(), so the child need not allocate.
  // Another thread could have held the heap lock at the fork.
  std::vector<char*> args;
  for (const std::string& arg : argv)
    args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  // The group id becomes the child's pid, which is what lets kill(-pid, ...) reach its helpers.
  setpgid(0, 0);
  // A signal mask survives exec. A signal blocked in the test would stay blocked in the peer.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  const int null_fd = open("/dev/null", O_RDWR);
  // The copies made by dup2() do not inherit O_CLOEXEC, so 0 to 2 stay open across exec.
  dup2(in_fd >= 0 ? in_fd : null_fd, 0);
  dup2(out_fd >= 0 ? out_fd : null_fd, 1);
  dup2(err_fd >= 0 ? err_fd : null_fd, 2);
  // Whatever else the test process holds open (its sockets among them) stays behind.
  for (int fd = 3; fd < 1024; ++fd)
    close(fd);
  // An ignored signal stays ignored through exec, so the peer gets the default back.
  signal(SIGPIPE, SIG_DFL);
  execvp(args[0], args.data());
  // A failed exec shows up as exit status 127, not as pid -1. _exit() skips the exit handlers and
  // stdio buffers copied from the test.
  _exit(127);
}

// Looks at the child before the clock, so a deadline already past still gives one check. Nothing
// means still running; -1 means waitpid() failed.
std::optional<int> WaitUntil(pid_t pid, Clock::time_point deadline) {
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return DecodeStatus(status);
    if (done < 0 && errno != EINTR) return -1;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void KillGroup(pid_t pid) {
  // The group may not exist yet if the child has not reached setpgid(), hence the second kill by
  // pid.
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
}

}  // namespace

PeerProcess::Result PeerProcess::Run(const std::vector<std::string>& argv,
                                     std::chrono::milliseconds timeout,
                                     const std::string& stdin_text) {
  Result result;
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 ||
      pipe2(err_pipe, O_CLOEXEC) != 0) {
    return result;
  }
  const pid_t pid = Spawn(argv, in_pipe[0], out_pipe[1], err_pipe[1]);
  // While the parent held a write end open, reading the outputs would never reach their end.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (pid < 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    close(err_pipe[0]);
    return result;
  }
  const Clock::time_point deadline = Clock::now() + timeout;
  // poll() promises room for some bytes, not for the whole text; a blocking write could stall
  // while the child waits for its output to be read.
  fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
  std::size_t written = 0;
  int in_fd = in_pipe[1];
  if (stdin_text.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  int fds[2] = {out_pipe[0], err_pipe[0]};
  std::string* sinks[2] = {&result.out, &result.err};
  // One loop serves the three pipes, so neither side can block the other on a full one.
  while (fds[0] >= 0 || fds[1] >= 0 || in_fd >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      result.timed_out = true;
      break;
    }
    // poll() skips negative descriptors and leaves their revents at 0, so closed streams need no
    // special case.
    pollfd polls[3] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}, {in_fd, POLLOUT, 0}};
    if (poll(polls, 3, static_cast<int>(left)) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // A hang-up can come without POLLIN, so any event leads to a read, which then returns 0.
      if (fds[i] < 0 || polls[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t n = read(fds[i], buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i]);
        fds[i] = -1;
      }
    }
    if (in_fd >= 0 && polls[2].revents != 0) {
      const ssize_t n = write(in_fd, stdin_text.data() + written, stdin_text.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      // A child that closed its input yields EPIPE. The rest of the text is dropped and its output
      // is still collected.
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == stdin_text.size()) {
        close(in_fd);
        in_fd = -1;
      }
    }
  }
  for (int fd : {fds[0], fds[1], in_fd}) {
    if (fd >= 0) close(fd);
  }
  if (result.timed_out) KillGroup(pid);
  // A process may close its outputs and run on, so it gets until one second past the deadline.
  const auto code = WaitUntil(pid, result.timed_out ? Clock::now() + std::chrono::seconds(5)
                                                    : deadline + std::chrono::seconds(1));
  if (!code) {
    result.timed_out = true;
    KillGroup(pid);
    result.exit_code = WaitUntil(pid, Clock::now() + std::chrono::seconds(5)).value_or(-1);
  } else {
    result.exit_code = *code;
  }
  // Helpers that the peer left running in its group go with it.
  kill(-pid, SIGKILL);
  return result;
}

PeerProcess::PeerProcess(const std::vector<std::string>& argv, const std::string& stderr_file) {
  int out_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return;
  const int err_fd = stderr_file.empty() ? -1
                                         : open(stderr_file.c_str(),
                                                O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_ = Spawn(argv, -1, out_pipe[1], err_fd);
  close(out_pipe[1]);
  if (err_fd >= 0) close(err_fd);
  out_fd_ = out_pipe[0];
  if (pid_ < 0) {
    close(out_fd_);
    out_fd_ = -1;
  }
}

PeerProcess::~PeerProcess() {
  if (pid_ > 0) {
    // Once reaped, the pid is no longer ours; only helpers left in its group are.
    if (exit_code_) {
      kill(-pid_, SIGKILL);
    } else {
      KillGroup(pid_);
      WaitUntil(pid_, Clock::now() + std::chrono::seconds(5));
    }
  }
  if (out_fd_ >= 0) close(out_fd_);
}

// Buffered lines come first, even after the pipe has closed. A last piece without a line feed is
// not returned.
std::optional<std::string> PeerProcess::ReadLine(std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    const std::size_t end = buffered_.find('\n');
    if (end != std::string::npos) {
      std::string line = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      return line;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (out_fd_ < 0 || left <= 0) return std::nullopt;
    pollfd one = {out_fd_, POLLIN, 0};
    if (poll(&one, 1, static_cast<int>(left)) <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(out_fd_, buffer, sizeof buffer);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      close(out_fd_);
      out_fd_ = -1;
      return std::nullopt;
    }
    buffered_.append(buffer, static_cast<std::size_t>(n));
  }
}

std::optional<int> PeerProcess::Stop(int signal, std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  // A reaped pid may belong to another process by now, so no signal is sent.
  if (exit_code_) return exit_code_;
  kill(pid_, signal);
  return Wait(timeout);
}

std::optional<int> PeerProcess::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  // Running out of time stores nothing, so a later call can wait again. A stored status is kept
  // because a process can be reaped just once.
  if (!exit_code_) exit_code_ = WaitUntil(pid_, Clock::now() + timeout);
  return exit_code_;
}

}  // namespace netlace::peers
