// The incoming parser without sockets: a typical browser request head, a 1 MB body framed by
// Content-Length and a 1 MB chunked body in 8 KB chunks, fed to a server entry in blocks as a
// socket would deliver them. Each runs with tracing off and with tracing on into a sink that
// throws the lines away, so the second figure is the cost of building the trace lines. Heads
// of 10 and 100 header lines also run with tracing on into a sink that writes every line to a
// file, as a host that keeps its trace does.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "control/connection_table.hpp"
#include "control/event_dispatch.hpp"
#include "control/trace_writer.hpp"
#include "netlace/message_loop.hpp"
#include "reception/input_driver.hpp"
#include "reception/input_owner.hpp"

namespace {

using netlace::ConnectionTable;
using netlace::EventDispatch;
using netlace::InputDriver;
using netlace::InputOwner;
using netlace::TraceWriter;

// A read of a stream socket rarely hands over more than this at once.
constexpr std::size_t kBlock = 64 * 1024;
constexpr std::size_t kBodySize = 1024 * 1024;
constexpr std::size_t kChunkSize = 8 * 1024;

// Counts whole requests and answers each at once (as a host that answers from its Request
// handler, so the next request is read), and does nothing else with any event, trace lines
// included. A host that reads the headers through the queries can also decline the Header
// events.
class CountingSink : public netlace::NetlaceEvents {
 public:
  void Request(std::int16_t nCID, const std::string&, const std::string&) override {
    ++requests;
    driver->Answered(nCID);
  }
  bool WantsHeaderEvents() const override { return headerEvents; }
  void TraceServer(std::int16_t, const std::string& cTrace) override {
    if (file == nullptr) return;
    std::fwrite(cTrace.data(), 1, cTrace.size(), file);
    std::fputc('\n', file);
    // The file is written over from its start now and then, so that a long run does not
    // fill the disk; the cost per line stays that of a buffered write.
    written += cTrace.size() + 1;
    if (written > kFileWrap) {
      std::rewind(file);
      written = 0;
    }
  }
  static constexpr std::size_t kFileWrap = 64 * 1024 * 1024;
  std::size_t written = 0;
  long requests = 0;
  bool headerEvents = true;
  std::FILE* file = nullptr;
  InputDriver* driver = nullptr;
};

// A temporary file, deleted when closed.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using TraceFile = std::unique_ptr<std::FILE, FileCloser>;

// Remembers a malformed input, which would make every figure meaningless.
class FailingObserver : public InputOwner {
 public:
  void Malformed(std::int16_t, int, const std::string& description, std::int16_t) override {
    failure = description;
  }
  std::string failure;
};

// One server connection of a table, with the parser and its collaborators.
struct Fixture {
  explicit Fixture(bool tracing) : trace(events), parser(table, trace, events, observer, loop) {
    sink.driver = &parser;
    events.SetSink(&sink);
    trace.SetServer(tracing);
    id = static_cast<std::int16_t>(table.TakeEntry("127.0.0.1"));
  }

  // Feeds one message in blocks of at most kBlock characters.
  void Feed(std::string_view message) {
    for (std::size_t at = 0; at < message.size(); at += kBlock)
      parser.Receive(id, message.substr(at, kBlock));
  }

  // Stops the benchmark when the messages were not all parsed as whole requests.
  bool Check(benchmark::State& state, long expected) {
    if (!observer.failure.empty() || sink.requests != expected) {
      state.SkipWithError(("parse failed: " + observer.failure).c_str());
      return false;
    }
    return true;
  }

  CountingSink sink;
  FailingObserver observer;
  EventDispatch events;
  TraceWriter trace;
  ConnectionTable table;
  netlace::MessageLoop loop;
  InputDriver parser;
  std::int16_t id = 0;
};

// A request head as a desktop browser sends it for a style sheet: 10 header lines.
std::string BrowserHead() {
  return "GET /static/app/main.css?v=3 HTTP/1.1\r\n"
         "Host: 127.0.0.1:8080\r\n"
         "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
         "Chrome/120.0.0.0 Safari/537.36\r\n"
         "Accept: text/css,*/*;q=0.1\r\n"
         "Accept-Language: en-US,en;q=0.9\r\n"
         "Accept-Encoding: gzip, deflate, br\r\n"
         "Referer: http://127.0.0.1:8080/index.html\r\n"
         "Connection: keep-alive\r\n"
         "Cookie: session=4f2a9c81d7e3b6a05c9e1f27d84b3a6e; theme=dark; lang=en; "
         "_ga=GA1.1.1234567890.1700000000\r\n"
         "Cache-Control: no-cache\r\n"
         "Sec-Fetch-Dest: style\r\n"
         "\r\n";
}

// The browser head with lines added up to a number of header lines, as behind proxies and
// with many cookies: each added line is about 50 bytes.
std::string HeadWithLines(int lines) {
  std::string head = BrowserHead();
  head.resize(head.size() - 2);
  for (int i = 10; i < lines; ++i) {
    char line[80];
    std::snprintf(line, sizeof line, "X-Forwarded-Info-%03d: for=10.0.%d.%d;proto=http;by=edge\r\n",
                  i, i / 8, i % 250);
    head += line;
  }
  return head + "\r\n";
}

// A body of printable text with a line end every 80 characters, as a form or JSON upload.
std::string Body(std::size_t size) {
  std::string body;
  body.reserve(size);
  for (std::size_t i = 0; i < size; ++i)
    body.push_back(i % 80 == 79 ? '\n' : static_cast<char>('a' + i % 26));
  return body;
}

std::string ContentLengthRequest() {
  return "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n"
         "Content-Length: " +
         std::to_string(kBodySize) + "\r\n\r\n" + Body(kBodySize);
}

std::string ChunkedRequest() {
  std::string request =
      "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  const std::string body = Body(kBodySize);
  char size_line[32];
  for (std::size_t at = 0; at < body.size(); at += kChunkSize) {
    const std::string_view chunk = std::string_view(body).substr(at, kChunkSize);
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
    request += size_line;
    request += chunk;
    request += "\r\n";
  }
  return request + "0\r\n\r\n";
}

void Run(benchmark::State& state, const std::string& message, std::int64_t payload,
         bool headerEvents = true) {
  Fixture fixture(state.range(0) != 0);
  fixture.sink.headerEvents = headerEvents;
  long messages = 0;
  for (auto _ : state) {
    fixture.Feed(message);
    ++messages;
  }
  if (!fixture.Check(state, messages)) return;
  state.SetItemsProcessed(messages);
  state.SetBytesProcessed(messages * payload);
  state.counters["message_bytes"] = static_cast<double>(message.size());
}

void BM_RequestHead(benchmark::State& state) {
  const std::string head = BrowserHead();
  Run(state, head, static_cast<std::int64_t>(head.size()), state.range(1) != 0);
}

// Argument 0: the header lines of the head. Argument 1: 0 tracing off, 1 tracing on into a
// sink that ignores the lines, 2 tracing on into a sink that writes them to a file.
// Argument 2: 1 a Header event per line, 0 a host that declines them.
void BM_TracedHead(benchmark::State& state) {
  const std::string head = HeadWithLines(static_cast<int>(state.range(0)));
  const auto mode = state.range(1);
  Fixture fixture(mode != 0);
  fixture.sink.headerEvents = state.range(2) != 0;
  TraceFile file(mode == 2 ? std::tmpfile() : nullptr);
  if (mode == 2 && !file) {
    state.SkipWithError("no temporary file");
    return;
  }
  // A host that keeps its trace writes it in large blocks, not a system call per 4 KiB.
  if (file) std::setvbuf(file.get(), nullptr, _IOFBF, 64 * 1024);
  fixture.sink.file = file.get();
  long messages = 0;
  for (auto _ : state) {
    fixture.Feed(head);
    ++messages;
  }
  if (!fixture.Check(state, messages)) return;
  state.SetItemsProcessed(messages);
  state.SetBytesProcessed(messages * static_cast<std::int64_t>(head.size()));
  state.counters["message_bytes"] = static_cast<double>(head.size());
}

void BM_ContentLengthBody(benchmark::State& state) {
  Run(state, ContentLengthRequest(), static_cast<std::int64_t>(kBodySize));
}

void BM_ChunkedBody(benchmark::State& state) {
  Run(state, ChunkedRequest(), static_cast<std::int64_t>(kBodySize));
}

}  // namespace

// Argument trace: 0 tracing off, 1 tracing on (lines built and raised, the sink ignores them).
// Argument header_events: 1 a Header event per header line (the default), 0 a host that
// declines them.
BENCHMARK(BM_RequestHead)
    ->ArgNames({"trace", "header_events"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 0});
// The cost of tracing a head: 10 and 100 header lines, tracing off, on into a sink that
// ignores the lines, on into a sink that writes them to a file; with and without the Header
// events.
BENCHMARK(BM_TracedHead)
    ->ArgNames({"lines", "trace", "header_events"})
    ->ArgsProduct({{10, 100}, {0, 1, 2}, {1, 0}});
BENCHMARK(BM_ContentLengthBody)->ArgName("trace")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChunkedBody)->ArgName("trace")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
