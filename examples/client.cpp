// The synchronous client: one GET, then the status and the body on standard output.
//   client HOST PORT [PATH]
// Exit status: 0 with a response, 1 without a connection, 2 without a whole response.
#include <netlace/netlace.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: client HOST PORT [PATH]\n");
    return 64;
  }
  netlace::MessageLoop loop;
  netlace::Netlace endpoint(loop);  // no event sink: this client reads the queries only
  endpoint.RemoteHost(netlace::Variant(argv[1]));
  endpoint.RemotePort(netlace::Variant(std::int32_t{std::atoi(argv[2])}));
  endpoint.WaitTime(netlace::Variant(5.0));  // seconds of silence the response may take

  // Connects, sends "GET PATH HTTP/1.1" with the queued lines (and a Host line made from
  // RemoteHost and RemotePort) and waits for the response.
  const std::string path = argc > 3 ? argv[3] : "/";
  if (endpoint.SendMessage("GET " + path) == 1) {
    std::fprintf(stderr, "no connection to %s port %s\n", argv[1], argv[2]);
    return 1;
  }
  if (!endpoint.ResponseReceived()) {
    std::fprintf(stderr, "no whole response (timeout: %d)\n", endpoint.ResponseTimeout());
    return 2;
  }
  std::printf("%s %s\n", endpoint.StatusCode().c_str(), endpoint.StatusDescription().c_str());
  const std::string body = endpoint.MessageBody(0);
  std::fwrite(body.data(), 1, body.size(), stdout);
  endpoint.Disconnect();
  return 0;
}
