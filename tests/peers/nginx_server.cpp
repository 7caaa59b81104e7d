/*
 * Runs a private nginx for the tests out of a temporary directory that holds its configuration,
 * logs, scratch files and served files. Start writes a fresh configuration for each port it tries,
 * launches nginx on it and probes the port until a connection succeeds or the process ends.
 * Certificate paths are read while that text is built, so they have to be set before Start.
 */
#include "nginx_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "peer_helpers.hpp"

namespace netlace::peers {
namespace {

// Probes with a real TCP connection that is closed at once without sending a byte, so it works the
// same for http and https.
bool Accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

}  // namespace

// The configuration written later points into both directories. nginx creates the last level of
// its temp paths itself, such as tmp/body, but not the parent.
NginxServer::NginxServer(const std::string& nginx) : nginx_(nginx) {
  std::filesystem::create_directories(dir_ / "www");
  std::filesystem::create_directories(dir_ / "tmp");
}

bool NginxServer::Start() {
  // The port is chosen free and handed to nginx; another process may take it in between,
  // so a start that fails is tried again on another port.
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = FreePort();
    const std::string& d = dir_.Path();
    // An empty chain_ means plain http: this text stays empty and the listen line below gets no "
    // ssl". Both depend on the same test and must change together.
    const std::string tls = chain_.empty()
                                ? std::string()
                                : "    ssl_certificate " + chain_ + ";\n    ssl_certificate_key " +
                                      key_ + ";\n    ssl_protocols TLSv1.2 TLSv1.3;\n";
    // With daemon and master_process off, the launched process is itself the server, so waiting on
    // it shows whether nginx has exited.
    WriteFile(dir_ / "nginx.conf",
              "daemon off;\n"
              "master_process off;\n"
              "worker_processes 1;\n"
              "pid " +
                  d +
                  "/nginx.pid;\n"
                  "error_log " +
                  d +
                  "/error.log;\n"
                  "events { worker_connections 64; }\n"
                  "http {\n"
                  "  access_log off;\n"
                  "  client_body_temp_path " +
                  d +
                  "/tmp/body;\n"
                  "  proxy_temp_path " +
                  d +
                  "/tmp/proxy;\n"
                  "  fastcgi_temp_path " +
                  d +
                  "/tmp/fastcgi;\n"
                  "  uwsgi_temp_path " +
                  d +
                  "/tmp/uwsgi;\n"
                  "  scgi_temp_path " +
                  d +
                  "/tmp/scgi;\n"
                  "  keepalive_timeout 1s;\n"
                  "  default_type application/octet-stream;\n"
                  "  server {\n"
                  "    listen 127.0.0.1:" +
                  std::to_string(port_) + (chain_.empty() ? "" : " ssl") + ";\n" + tls +
                  "    root " + d +
                  "/www;\n"
                  "    location /ssi/ { ssi on; ssi_types *; }\n"
                  "    location /sub/ { sub_filter 'A' '[a]'; sub_filter_once off; "
                  "sub_filter_types *; }\n"
                  "  }\n"
                  "}\n");
    // The -e option names the log for messages from before the configuration is read, so errors in
    // the configuration reach ErrorLog() as well.
    process_ = std::make_unique<PeerProcess>(std::vector<std::string>{
        nginx_, "-e", dir_ / "error.log", "-c", dir_ / "nginx.conf", "-p", d + "/"});
    // The wait doubles as the pause between probes: 200 rounds of 25 ms give nginx about 5 seconds
    // per attempt.
    for (int i = 0; i < 200; ++i) {
      if (Accepts(port_)) return true;
      if (process_->Wait(std::chrono::milliseconds(25))) break;  // it gave up
    }
    process_.reset();
  }
  return false;
}

std::string NginxServer::ErrorLog() const {
  return ReadFile(dir_ / "error.log");
}

}  // namespace netlace::peers
