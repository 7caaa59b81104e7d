// A host that is both: a server whose answers come from another server, fetched with the
// client of the same instance inside the Request event.
//   gateway PORT BACKEND_PORT    (the backend on 127.0.0.1)
//
// SendMessage waits for the backend's response by pumping the loop, so another request can
// arrive (and its Request event run) inside it. The client is one connection and cannot
// serve that request too; it is answered 503 with Retry-After at once. (A host could instead
// keep the request and answer it later: loop.Post() a task that calls SendMessage and then
// SendResponse once the outer call has returned. The request stays unanswered meanwhile.)
#include <netlace/netlace.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

class Gateway : public netlace::NetlaceEvents {
 public:
  Gateway(netlace::Netlace& endpoint, int backend_port) : endpoint_(endpoint) {
    endpoint_.RemoteHost(netlace::Variant("127.0.0.1"));
    endpoint_.RemotePort(netlace::Variant(std::int32_t{backend_port}));
    backend_host_ = "Host: 127.0.0.1:" + std::to_string(backend_port);
  }

  void Request(std::int16_t nCID, const std::string& method, const std::string& url) override {
    try {
      if (busy_) {
        endpoint_.AddHeader(nCID, "Retry-After: 1");
        endpoint_.AddMessage(nCID, "busy: the backend is answering another request\n");
        endpoint_.SendResponse(nCID, netlace::Variant(std::int32_t{503}));
        return;
      }
      Forward(nCID, method, url);
    } catch (const netlace::AutomationError& error) {
      std::fprintf(stderr, "connection %d: %s\n", nCID, error.Description().c_str());
    }
  }

 private:
  void Forward(std::int16_t nCID, const std::string& method, const std::string& url) {
    // Marked for as long as the client waits, also when a member throws.
    struct Busy {
      bool& flag;
      explicit Busy(bool& f) : flag(f) { flag = true; }
      ~Busy() { flag = false; }
    } busy(busy_);
    endpoint_.AddHeader(0, backend_host_);
    const bool sent = endpoint_.SendMessage(method + " " + url) == 0;
    // What the client received is read right away: the next SendMessage replaces it.
    if (!sent || !endpoint_.ResponseReceived()) {
      endpoint_.AddMessage(nCID, "the backend did not answer\n");
      endpoint_.SendResponse(nCID, netlace::Variant(std::int32_t{502}));
      return;
    }
    const std::string status = endpoint_.StatusCode();
    const std::string body = endpoint_.MessageBody(0);
    const std::string type = endpoint_.Header(0, "Content-Type");
    if (!type.empty()) endpoint_.AddHeader(nCID, "Content-Type: " + type);
    endpoint_.AddMessage(nCID, body);
    endpoint_.SendResponse(nCID, netlace::Variant(std::int32_t{std::atoi(status.c_str())}));
  }

  netlace::Netlace& endpoint_;
  std::string backend_host_;
  bool busy_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: gateway PORT BACKEND_PORT\n");
    return 64;
  }
  netlace::MessageLoop loop;
  netlace::Netlace endpoint(loop);
  Gateway events(endpoint, std::atoi(argv[2]));
  endpoint.SetEvents(&events);
  endpoint.LocalPort(netlace::Variant(std::int32_t{std::atoi(argv[1])}));
  std::printf("listening on port %d\n", endpoint.LocalPort().ToLong());
  std::fflush(stdout);
  loop.Run();
}
