// A host that is both: a server whose answers come from another server, fetched with the
// client of the same instance inside the Request event.
//   gateway PORT BACKEND_PORT    (the backend on 127.0.0.1)
//
// SendMessage waits for the backend's response by pumping the loop, so another request can
// arrive (and its Request event run) inside it. Connection 0 carries one call at a time: the
// inner SendMessage raises error 30007 (errors::kClientBusy) and touches nothing of the outer
// one, and that request is answered 503 with Retry-After. (A host could instead note the
// nCID and return without answering; the outer handler, once its own fetch is answered,
// fetches and answers for each noted request. A task posted with loop.Post() does not defer:
// it runs inside the same wait.)
#include <netlace/netlace.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

class Gateway : public netlace::NetlaceEvents {
 public:
  Gateway(netlace::Netlace& endpoint, int backend_port) : endpoint_(endpoint) {
    // The client adds "Host: 127.0.0.1:PORT" itself, from these two.
    endpoint_.RemoteHost(netlace::Variant("127.0.0.1"));
    endpoint_.RemotePort(netlace::Variant(std::int32_t{backend_port}));
  }

  void Request(std::int16_t nCID, const std::string& method, const std::string& url) override {
    try {
      Forward(nCID, method, url);
    } catch (const netlace::AutomationError& error) {
      std::fprintf(stderr, "connection %d: %s\n", nCID, error.Description().c_str());
    }
  }

 private:
  void Forward(std::int16_t nCID, const std::string& method, const std::string& url) {
    bool sent = false;
    try {
      sent = endpoint_.SendMessage(method + " " + url) == 0;
    } catch (const netlace::AutomationError& error) {
      if (error.Number() != netlace::errors::kClientBusy) throw;
      // Another request's fetch is waiting further up the stack.
      endpoint_.AddHeader(nCID, "Retry-After: 1");
      endpoint_.AddMessage(nCID, "busy: the backend is answering another request\n");
      endpoint_.SendResponse(nCID, netlace::Variant(std::int32_t{503}));
      return;
    }
    // What the client received is read right away: the next SendMessage replaces it.
    if (!sent || !endpoint_.ResponseReceived()) {
      endpoint_.AddMessage(nCID, "the backend did not answer\n");
      endpoint_.SendResponse(nCID, netlace::Variant(std::int32_t{502}));
      return;
    }
    const std::string status = endpoint_.StatusCode();
    const std::string type = endpoint_.Header(0, "Content-Type");
    if (!type.empty()) endpoint_.AddHeader(nCID, "Content-Type: " + type);
    endpoint_.AddMessage(nCID, endpoint_.MessageBody(0));
    endpoint_.SendResponse(nCID, netlace::Variant(std::int32_t{std::atoi(status.c_str())}));
  }

  netlace::Netlace& endpoint_;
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
