// `netlace serve` against headless Chromium: the page, its form, and the echo of the post.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "peer_helpers.hpp"
#include "peer_process.hpp"
#include "served_host.hpp"
#include "temp_dir.hpp"
#include "test_certificates.hpp"

namespace netlace::peers {
namespace {

using std::chrono::seconds;

// Drives the browser over its DevTools pipe (fd 3 in, fd 4 out, messages ended by NUL):
// opens the page, fills in and submits its form, and prints the page that comes back.
constexpr const char* kDriver = R"PY(import json, os, select, subprocess, sys, time

chromium, base, profile = sys.argv[1:4]
extra_flags = sys.argv[4:]
deadline = time.monotonic() + 60
to_browser_r, to_browser_w = os.pipe()
from_browser_r, from_browser_w = os.pipe()

def wire():
    # The browser reads fd 3 and writes fd 4; the pipe ends may sit on those numbers now.
    import fcntl
    r = fcntl.fcntl(to_browser_r, fcntl.F_DUPFD, 10)
    w = fcntl.fcntl(from_browser_w, fcntl.F_DUPFD, 10)
    os.dup2(r, 3)
    os.dup2(w, 4)

flags = ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
         '--disable-component-update', '--disable-sync', '--user-data-dir=' + profile,
         '--remote-debugging-pipe'] + extra_flags
if os.geteuid() == 0:
    flags.append('--no-sandbox')
browser = subprocess.Popen([chromium] + flags + ['about:blank'], preexec_fn=wire,
                           close_fds=False, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
os.close(to_browser_r)
os.close(from_browser_w)
buffered = b''
next_id = 0
events = []

def read_message():
    global buffered
    while b'\0' not in buffered:
        left = deadline - time.monotonic()
        if left <= 0:
            raise SystemExit('timed out waiting for the browser')
        ready, _, _ = select.select([from_browser_r], [], [], left)
        if ready:
            chunk = os.read(from_browser_r, 65536)
            if not chunk:
                raise SystemExit('the browser closed its pipe')
            buffered += chunk
    message, _, buffered = buffered.partition(b'\0')
    return json.loads(message)

def call(method, params=None, session=None):
    global next_id
    next_id += 1
    message = {'id': next_id, 'method': method, 'params': params or {}}
    if session:
        message['sessionId'] = session
    os.write(to_browser_w, json.dumps(message).encode() + b'\0')
    while True:
        reply = read_message()
        if reply.get('id') == next_id:
            if 'error' in reply:
                raise SystemExit('%s failed: %s' % (method, reply['error']))
            return reply.get('result', {})
        events.append(reply)

def wait_event(name, session):
    while True:
        for i, event in enumerate(events):
            if event.get('method') == name and event.get('sessionId') == session:
                del events[i]
                return event
        events.append(read_message())

def evaluate(expression, session):
    result = call('Runtime.evaluate', {'expression': expression, 'returnByValue': True}, session)
    return result['result'].get('value')

try:
    target = call('Target.createTarget', {'url': 'about:blank'})['targetId']
    session = call('Target.attachToTarget', {'targetId': target, 'flatten': True})['sessionId']
    call('Page.enable', {}, session)
    call('Page.navigate', {'url': base + '/'}, session)
    wait_event('Page.loadEventFired', session)
    form = evaluate("var f = document.getElementById('echo-form');"
                    "f ? f.method + ' ' + f.getAttribute('action') : 'no form'", session)
    print('form: ' + form)
    evaluate("document.querySelector('textarea[name=message]').value = 'Hi from Chromium & co';"
             "document.querySelector('button[type=submit]').click(); true", session)
    wait_event('Page.loadEventFired', session)
    print('location: ' + evaluate('location.href', session))
    print(evaluate('document.body.innerText', session))
    call('Browser.close')
finally:
    try:
        browser.wait(timeout=10)
    except subprocess.TimeoutExpired:
        browser.kill()
)PY";

// Uses the browser's own --dump-dom, without the DevTools driver, so a failure here points at
// loading the page and not at the script.
TEST(ServeWithChromium, LoadsThePage) {
  NETLACE_REQUIRE_PROGRAM(chromium, "chromium");
  ServedHost host;
  ASSERT_TRUE(host.Started()) << host.ErrorText();
  // Chromium locks a profile directory to one running instance. A fresh one keeps other browsers
  // and earlier state out of the test.
  TempDir profile;
  std::vector<std::string> argv{chromium};
  for (const std::string& flag : BrowserFlags(profile.Path()))
    argv.push_back(flag);
  // --dump-dom prints the document as the browser holds it after loading, written out again from
  // its parsed tree.
  argv.insert(argv.end(), {"--dump-dom", host.Base() + "/"});
  const auto run = PeerProcess::Run(argv, seconds(60));
  // Checked ahead of the status, since a browser killed for running too long would otherwise show
  // up just as 137.
  ASSERT_FALSE(run.timed_out);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("<title>Netlace demo server</title>"), std::string::npos) << run.out;
  // Matches Chromium's serialized form of the tag, so the order of the attributes in the page
  // matters to this check.
  EXPECT_NE(run.out.find(R"(<form id="echo-form" method="post" action="/echo">)"),
            std::string::npos)
      << run.out;
}

// The driver enables page events before it navigates, so the first load event cannot be missed.
// wait_event() removes the event it returns, which makes the second wait stand for the page that
// answers the form and not for the one already loaded.
TEST(ServeWithChromium, SubmitsTheFormAndShowsTheEcho) {
  NETLACE_REQUIRE_PROGRAM(chromium, "chromium");
  NETLACE_REQUIRE_PROGRAM(python, "python3");
  ServedHost host;
  ASSERT_TRUE(host.Started()) << host.ErrorText();
  TempDir profile;
  // The driver gives up on the browser after 60 seconds and allows it 10 more to exit. Both fit
  // into the 90 here, so a stall normally ends with the driver's own message in run.err and not
  // with a kill.
  const auto run =
      PeerProcess::Run({python, "-c", kDriver, chromium, host.Base(), profile.Path()}, seconds(90));
  ASSERT_FALSE(run.timed_out);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The script reads the method as a property, which the DOM gives in lower case, and the action
  // as the raw attribute, so it is not expanded to a full URL.
  EXPECT_NE(run.out.find("form: post /echo\n"), std::string::npos) << run.out;
  // The address has moved to the form's action, so the text printed after it comes from the answer
  // to the post.
  EXPECT_NE(run.out.find("location: " + host.Base() + "/echo\n"), std::string::npos) << run.out;
  // The driver's "form" and "location" lines stand ahead of the report in the same text.
  const auto report = ParseReport(run.out);
  EXPECT_EQ(report.at("method"), "POST");
  EXPECT_EQ(report.at("url"), "/echo");
  EXPECT_EQ(report.at("version"), "HTTP/1.1");
  EXPECT_EQ(report.at("body"), "1");
  // The script fills in the message alone; the name is the value the page already holds. Form
  // encoding turns each space into "+" and "&" into "%26", so the "&" inside the message cannot be
  // taken for the one between the fields.
  EXPECT_EQ(report.at("body[1]"), "name=Netlace&message=Hi+from+Chromium+%26+co");
  // "name=Netlace" has 12 bytes, the "&" 1, "message=" 8 and the encoded text 23, which makes 44.
  EXPECT_EQ(report.at("body-bytes"), "44");
  // Looked up without its index, because the browser decides how many headers it sends and in
  // which order.
  EXPECT_NE(run.out.find(": Content-Type: application/x-www-form-urlencoded\n"), std::string::npos);
  EXPECT_NE(run.out.find(": Origin: " + host.Base() + "\n"), std::string::npos);
}

// The same over https. The browser cannot be given the test CA without tools to edit its
// certificate store, so it is told to accept the server's key by its hash, and that key only.
TEST(ServeWithChromium, SubmitsTheFormOverTls) {
  NETLACE_REQUIRE_PROGRAM(chromium, "chromium");
  NETLACE_REQUIRE_PROGRAM(python, "python3");
  NETLACE_REQUIRE_PROGRAM(openssl, "openssl");
  NETLACE_REQUIRE_CERTIFICATES(c);
  // Derives the public key from the private one, hashes its DER form with SHA-256 and encodes that
  // in base64, the form the browser's flag expects. The program and the key path are passed as $0
  // and $1, so the shell does not parse their characters.
  const auto hash = PeerProcess::Run(
      {"sh", "-c",
       "\"$0\" pkey -in \"$1\" -pubout -outform der | \"$0\" dgst -sha256 -binary | base64",
       openssl, c.Key()},
      seconds(20));
  ASSERT_EQ(hash.exit_code, 0) << hash.err;
  // base64 ends its output with a line feed, which must not get into the flag. The 32 bytes of the
  // hash make 44 characters.
  const std::string spki = hash.out.substr(0, hash.out.find('\n'));
  // --trace makes the server log the handshake that the last two checks look for.
  ServedHost host({"--tls-cert", c.Chain(), "--tls-key", c.Key(), "--trace"});
  ASSERT_TRUE(host.Started()) << host.ErrorText();
  // Built by name instead of taken from Base(), because a TLS client sends a server name for host
  // names and not for IP addresses.
  const std::string base = "https://localhost:" + std::to_string(host.Port());
  TempDir profile;
  // The driver takes its first three arguments by position and hands the rest to the browser, so
  // the flag has to come last.
  const auto run = PeerProcess::Run({python, "-c", kDriver, chromium, base, profile.Path(),
                                     "--ignore-certificate-errors-spki-list=" + spki},
                                    seconds(90));
  ASSERT_FALSE(run.timed_out);
  // Either side can be the cause of a failed handshake, so the server's log is shown next to the
  // driver's message.
  ASSERT_EQ(run.exit_code, 0) << run.err << host.ErrorText();
  EXPECT_NE(run.out.find("form: post /echo\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("location: " + base + "/echo\n"), std::string::npos) << run.out;
  const auto report = ParseReport(run.out);
  EXPECT_EQ(report.at("method"), "POST");
  EXPECT_EQ(report.at("body[1]"), "name=Netlace&message=Hi+from+Chromium+%26+co");
  // The origin carries the https scheme and the name, so it is compared with the local base.
  EXPECT_NE(run.out.find(": Origin: " + base + "\n"), std::string::npos);
  const std::string log = host.ErrorText();
  EXPECT_NE(log.find("Netlace:TLS:Secured TLSv1.3"), std::string::npos) << log;
  // Chromium offers HTTP/2 in its ALPN list as well; the server has to settle on http/1.1.
  EXPECT_NE(log.find("ALPN http/1.1, server name localhost"), std::string::npos) << log;
}

}  // namespace
}  // namespace netlace::peers
