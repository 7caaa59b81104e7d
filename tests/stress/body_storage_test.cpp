// What a stored body costs: the heap a connection's entry holds for a received body, per byte
// of the body, for bodies of short lines, long lines and chunks. The figures are printed for
// docs/reliability.md; the bound leaves room for the allocator's rounding and the growth of
// the element list.
#include <gtest/gtest.h>

#include <string>

#include "control/connection_table.hpp"
#include "control/event_dispatch.hpp"
#include "control/trace_writer.hpp"
#include "netlace/message_loop.hpp"
#include "reception/input_driver.hpp"
#include "reception/input_owner.hpp"
#include "stress/stress_figures.hpp"

namespace netlace::stress {
namespace {

struct Shape {
  const char* name;
  std::string body;
  bool chunked;
};

std::string Lines(std::size_t count, std::size_t length) {
  std::string body;
  body.reserve(count * (length + 1));
  for (std::size_t i = 0; i < count; ++i) {
    body.append(length, 'x');
    body.push_back('\n');
  }
  return body;
}

std::string Chunked(const std::string& body, std::size_t piece) {
  std::string out;
  char size[32];
  for (std::size_t at = 0; at < body.size(); at += piece) {
    const std::size_t n = std::min(piece, body.size() - at);
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    out.append(size);
    out.append(body, at, n);
    out.append("\r\n");
  }
  return out + "0\r\n\r\n";
}

// The heap in bytes that parsing one request with this body leaves held by the entry.
long long StoredBytes(const Shape& shape, std::size_t& elements) {
  EventDispatch events;  // no sink: the body is stored, not copied into events
  TraceWriter trace(events);
  ConnectionTable table;
  InputOwner owner;
  MessageLoop loop;
  InputDriver input(table, trace, events, owner, loop);
  input.MaxBodySize(0);
  const auto n = static_cast<std::int16_t>(table.TakeEntry("127.0.0.1"));
  const std::string request =
      "POST /upload HTTP/1.1\r\nHost: x\r\n" +
      (shape.chunked
           ? std::string("Transfer-Encoding: chunked\r\n\r\n") + Chunked(shape.body, 4096)
           : "Content-Length: " + std::to_string(shape.body.size()) + "\r\n\r\n" + shape.body);
  // The first message warms the entry's storage for heads; the measure is of the second.
  input.Receive(n, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  const long long before = HeapInUseBytes();
  input.Receive(n, request);
  const long long after = HeapInUseBytes();
  EXPECT_EQ(table[n].InputBody.Size(), shape.body.size()) << shape.name;
  elements = table[n].InputBody.Count();
  return after - before;
}

TEST(BodyStorage, AStoredBodyCostsCloseToItsSize) {
  const Shape shapes[] = {
      {"line feeds only, 32,000", std::string(32000, '\n'), false},
      {"lines of 15 characters, 32,000", Lines(32000, 15), false},
      {"lines of 79 characters, 32,000", Lines(32000, 79), false},
      {"one line of 16 MiB", std::string(16 << 20, 'x'), false},
      {"chunks of 4 KiB, 16 MiB", std::string(16 << 20, 'x'), true},
  };
  for (const Shape& shape : shapes) {
    std::size_t elements = 0;
    const long long stored = StoredBytes(shape, elements);
    const double perByte = static_cast<double>(stored) / static_cast<double>(shape.body.size());
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", perByte);
    Figure(std::string("heap bytes per body byte, ") + shape.name, text);
    if (SanitizedBuild()) continue;
    // Each byte once, and four bytes an element in a list that may have twice the room.
    const double bound = 1.05 * static_cast<double>(shape.body.size()) +
                         8.0 * static_cast<double>(elements) + 16384.0;
    EXPECT_LE(static_cast<double>(stored), bound) << shape.name;
  }
}

}  // namespace
}  // namespace netlace::stress
