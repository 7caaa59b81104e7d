// The smallest host: creates an instance, starts it listening on a port the system picks,
// writes one trace line through its own sink and reads the port back. It prints the version
// of the headers it was built with and uses a C++20 member, so that it only builds when the
// package asks for that standard.
#include <netlace/netlace.hpp>

#include <iostream>
#include <string>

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
  std::cout << "version " << NETLACE_VERSION_STRING << "\n";
  loop.DoEvents();
  // An error raised inside the library is caught here by its type.
  try {
    endpoint.SendResponse(1, netlace::Variant(200));
  } catch (const netlace::AutomationError& error) {
    std::cout << "error " << error.Number() << "\n";
  }
  const std::string major = std::to_string(NETLACE_VERSION_MAJOR) + ".";
  return port > 0 && std::string(NETLACE_VERSION_STRING).starts_with(major) ? 0 : 1;
}
