// `netlace serve` against Python's http.client: requests on one kept-alive connection.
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

TEST(ServeWithPython, HttpClientKeepsOneConnectionForGetAndPost) {
  NETLACE_REQUIRE_PROGRAM(python, "python3");
  ServedHost host;
  ASSERT_TRUE(host.Started()) << host.ErrorText();
  const auto run =
      PeerProcess::Run({python, "-c", kClient, std::to_string(host.Port())}, seconds(30));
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

}  // namespace
}  // namespace netlace::peers
