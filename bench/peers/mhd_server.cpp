// A libmicrohttpd peer of the server benchmark: one internal polling thread on epoll, every
// request answered with one shared "Hello, world!" text/plain response.
// Usage: bench_mhd_server [port [epoll|poll]]   (prints "port N" once it listens; ends on
// SIGINT/SIGTERM). With Debian's 0.9.75 the epoll thread stops serving when more than about
// 128 connections are busy at once (it waits in epoll_wait while every socket holds a request),
// so the benchmark also runs it on poll(), which does not stall.
#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

MHD_Response* g_response = nullptr;

MHD_Result Answer(void*, MHD_Connection* connection, const char*, const char*, const char*,
                  const char*, size_t* upload_size, void** state) {
  // The first call for a request only announces it; the answer goes with the second, once
  // any body has been read.
  if (*state == nullptr) {
    *state = connection;
    return MHD_YES;
  }
  *upload_size = 0;
  return MHD_queue_response(connection, MHD_HTTP_OK, g_response);
}

}  // namespace

int main(int argc, char** argv) {
  const auto port = static_cast<uint16_t>(argc > 1 ? std::atoi(argv[1]) : 0);
  const bool use_poll = argc > 2 && std::strcmp(argv[2], "poll") == 0;
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Blocked before the polling thread starts, so only sigwait below takes these signals.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  static char body[] = "Hello, world!";
  g_response = MHD_create_response_from_buffer(std::strlen(body), body, MHD_RESPMEM_PERSISTENT);
  MHD_add_response_header(g_response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain");

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  MHD_Daemon* daemon =
      MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | (use_poll ? MHD_USE_POLL : MHD_USE_EPOLL),
                       port, nullptr, nullptr, &Answer, nullptr, MHD_OPTION_SOCK_ADDR, &address,
                       MHD_OPTION_CONNECTION_LIMIT, 20000u, MHD_OPTION_CONNECTION_TIMEOUT, 0u,
                       MHD_OPTION_LISTEN_BACKLOG_SIZE, 4096u, MHD_OPTION_END);
  if (daemon == nullptr) {
    std::fprintf(stderr, "libmicrohttpd did not start\n");
    return 1;
  }
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
  std::printf("port %u\n", info ? info->port : port);
  std::fflush(stdout);
  int signal_number = 0;
  sigwait(&stop, &signal_number);
  MHD_stop_daemon(daemon);
  MHD_destroy_response(g_response);
  return 0;
}
