// The smallest host: creates an instance, starts it listening on a port the system picks,
// writes one trace line through its own sink and reads the port back.
#include <netlace/netlace.hpp>

#include <iostream>

namespace {

class PrintingEvents : public netlace::NetlaceEvents {
 public:
  void TraceClient(const std::string& cTrace) override { std::cout << cTrace << "\n"; }
};

}  // namespace

int main() {
  netlace::MessageLoop loop;
  PrintingEvents events;
  netlace::Netlace endpoint(loop, &events);
  endpoint.TraceClient(true);
  endpoint.LocalPort(netlace::Variant(0));
  endpoint.WriteTraceMsg(0, "listening");
  const int port = endpoint.LocalPort().ToLong();
  std::cout << "port " << port << "\n";
  loop.DoEvents();
  return port > 0 ? 0 : 1;
}
