// `netlace serve` against Python's http.client: requests on one kept-alive connection, and
// answers after which the connection ends, which say so and arrive whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "peer_helpers.hpp"
#include "peer_process.hpp"
#include "served_host.hpp"

namespace netlace::peers {
namespace {

using std::chrono::seconds;

// Sends a GET, a POST with a length, a POST with a chunked body and a GET of the page on
// one HTTPConnection; prints, per response, "=== status local-port" and the body.
constexpr const char* kClient = R"PY(
import http.client, sys
connection = http.client.HTTPConnection('127.0.0.1', int(sys.argv[1]), timeout=10)
requests = [
    ('GET', '/echo/first', None, {}),
    ('POST', '/echo/form', b'a=1&b=%20two', {'Content-Type': 'application/x-www-form-urlencoded'}),
    ('POST', '/echo/chunks', iter([b'ab', b'\r\ncd', b'\x00\xff']), {}),
    ('GET', '/', None, {}),
]
for method, url, body, headers in requests:
    # An iterator is sent with chunked transfer coding, one chunk per element.
    connection.request(method, url, body=body, headers=headers,
                       encode_chunked=not isinstance(body, (bytes, type(None))))
    response = connection.getresponse()
    data = response.read()
    print('=== %d %d' % (response.status, connection.sock.getsockname()[1]))
    sys.stdout.write(data.decode('latin-1'))
    sys.stdout.write('\n')
connection.close()
)PY";

// Runs a client script against a fresh `netlace serve`, with the port as its argument.
PeerProcess::Result RunClient(const std::string& python, const char* script) {
  ServedHost host;
  if (!host.Started()) return {-1, false, {}, "netlace serve did not start: " + host.ErrorText()};
  return PeerProcess::Run({python, "-c", script, std::to_string(host.Port())}, seconds(30));
}

TEST(ServeWithPython, HttpClientKeepsOneConnectionForGetAndPost) {
  NETLACE_REQUIRE_PROGRAM(python, "python3");
  const auto run = RunClient(python, kClient);
  ASSERT_EQ(run.exit_code, 0) << run.err;

  // Split at the "=== " lines: each starts one response.
  std::vector<std::string> statuses;
  std::vector<std::string> bodies;
  for (std::size_t at = run.out.find("=== "); at != std::string::npos;) {
    const std::size_t line_end = run.out.find('\n', at);
    const std::size_t next = run.out.find("\n=== ", line_end);
    statuses.push_back(run.out.substr(at + 4, line_end - at - 4));
    bodies.push_back(run.out.substr(
        line_end + 1, (next == std::string::npos ? run.out.size() : next + 1) - line_end - 1));
    at = next == std::string::npos ? next : next + 1;
  }
  ASSERT_EQ(statuses.size(), 4u) << run.out;
  const std::string port = statuses[0].substr(4);
  for (const std::string& status : statuses) {
    EXPECT_EQ(status.substr(0, 4), "200 ");
    EXPECT_EQ(status.substr(4), port) << "a new connection: " << run.out;
  }

  const auto get = ParseReport(bodies[0]);
  EXPECT_EQ(get.at("method"), "GET");
  EXPECT_EQ(get.at("url"), "/echo/first");
  EXPECT_EQ(get.at("body-bytes"), "0");

  const auto form = ParseReport(bodies[1]);
  EXPECT_EQ(form.at("method"), "POST");
  EXPECT_EQ(form.at("body"), "1");
  EXPECT_EQ(form.at("body[1]"), "a=1&b=%20two");
  EXPECT_EQ(form.at("body-bytes"), "12");

  const auto chunks = ParseReport(bodies[2]);
  EXPECT_EQ(chunks.at("body"), "3");
  EXPECT_EQ(ReportBody(chunks), "ab[13][10]cd[0][255]");
  EXPECT_EQ(chunks.at("body-bytes"), "8");
  EXPECT_EQ(chunks.at("ncid"), get.at("ncid"));

  EXPECT_NE(bodies[3].find("<form id=\"echo-form\""), std::string::npos);
}

// One request per way of asking for the close (and one that does not), each on a fresh
// HTTPConnection: prints the status, the answer's Connection value and whether http.client
// closes after it. Then, on a plain socket, a request with Connection: close and far more
// pipelined behind it than the server reads ahead, all in one piece: prints how many answers
// came, whether a request behind the close was answered, and how the stream ended.
constexpr const char* kClosingClient = R"PY(
import http.client, socket, sys
port = int(sys.argv[1])
for name, version, headers in [('close', 11, {'Connection': 'close'}),
                               ('list', 11, {'Connection': 'keep-alive, Close'}),
                               ('http10', 10, {}),
                               ('kept', 11, {})]:
    connection = http.client.HTTPConnection('127.0.0.1', port, timeout=10)
    if version == 10:
        connection._http_vsn, connection._http_vsn_str = 10, 'HTTP/1.0'
    connection.request('GET', '/echo/' + name, headers=headers)
    response = connection.getresponse()
    response.read()
    print(name, response.status, response.getheader('Connection'), response.will_close)
    connection.close()
pipelined = (b'GET /echo/last HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n' +
             b'GET /echo/behind HTTP/1.1\r\nHost: x\r\n\r\n' * 4000)
peer = socket.create_connection(('127.0.0.1', port), timeout=10)
peer.sendall(pipelined)
received = b''
try:
    while True:
        part = peer.recv(65536)
        if not part:
            end = 'eof'
            break
        received += part
except ConnectionResetError:
    end = 'reset'
print('pipelined', received.count(b'HTTP/1.1 200 OK'), b'/echo/behind' in received, end)
)PY";

TEST(ServeWithPython, AnswersThatEndTheConnectionSaySoAndArriveWhole) {
  NETLACE_REQUIRE_PROGRAM(python, "python3");
  const auto run = RunClient(python, kClosingClient);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out,
            "close 200 close True\n"
            "list 200 close True\n"
            "http10 200 close True\n"
            "kept 200 None False\n"
            "pipelined 1 False eof\n");
}

}  // namespace
}  // namespace netlace::peers
