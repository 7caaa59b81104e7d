// netlace: the command-line host of the Netlace component. `netlace serve` runs a small
// server; `netlace get` fetches URLs with the component's synchronous client.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <string_view>

#include "demo_client.hpp"
#include "demo_server.hpp"
#include "exit_status.hpp"
#include "netlace/version.hpp"

namespace {

using netlace::tools::GetOptions;
using netlace::tools::ServeOptions;

// Binds each option to a field of serve. The parser keeps references and writes through them
// during the parse, so serve must outlive it. The defaults shown by the help are read from the
// fields at this point, so they have to be set before the call.
void AddServeOptions(CLI::App& serve_command, ServeOptions& serve) {
  serve_command.add_option("--port", serve.port, "Port to listen on (0: a free port)")
      ->capture_default_str()
      ->check(CLI::Range(0, 65535));
  serve_command
      .add_option("--bind", serve.bind,
                  "Local address to listen on: IPv4 or IPv6, or * for every interface")
      ->capture_default_str();
  // The check runs during the parse, so a path that is not a directory ends as a usage error
  // before any server starts.
  serve_command.add_option("--root", serve.root, "Directory of files to serve")
      ->check(CLI::ExistingDirectory);
  serve_command.add_flag("--list", serve.list,
                         "With --root: list a directory that has no index.html");
  serve_command.add_flag("--quiet", serve.quiet, "Write no access log line per request");
  serve_command.add_flag("--trace", serve.trace, "Write every trace line to standard error");
  serve_command.add_flag("--trace-time", serve.trace_time,
                         "Like --trace, each line after its ISO 8601 date and time");
  serve_command.add_flag("--strict", serve.strict,
                         "Refuse requests that HTTP/1.1 says a server must refuse");
  serve_command.add_option("--tls-cert", serve.tls_cert,
                           "Serve https with this PEM certificate (chain) file");
  serve_command.add_option("--tls-key", serve.tls_key,
                           "The PEM key of --tls-cert (default: in the certificate file)");
}

// The values that only count when given are read into these, then moved into the options.
struct GetValues {
  std::string data;
  std::string data_binary;
  std::string user;
  std::string write_out;
  double wait = 0;
  double max_time = 0;
  // Each pointer is null until AddGetOptions sets it, and the parser owns the option it points to.
  // MoveInto therefore needs AddGetOptions and the parse to have run, and the parser to be still
  // alive.
  CLI::Option* data_option = nullptr;
  CLI::Option* binary_option = nullptr;
  CLI::Option* user_option = nullptr;
  CLI::Option* write_out_option = nullptr;
  CLI::Option* wait_option = nullptr;
  CLI::Option* max_time_option = nullptr;

  // An option tests true when the command line gave it, whatever its value. So "--wait 0" hands on
  // 0, while leaving --wait out does not touch the field in get, and RunGet can tell the two apart
  // from a default.
  void MoveInto(GetOptions& get) const {
    if (*data_option) get.data = data;
    if (*binary_option) get.data_file = data_binary;
    if (*user_option) get.user = user;
    if (*write_out_option) get.write_out = write_out;
    if (*wait_option) get.wait = wait;
    if (*max_time_option) get.max_time = max_time;
  }
};

// Plain options write straight into get; those whose mere presence matters write into values, and
// their option pointers are kept there for MoveInto. Both objects must outlive the parse. A new
// option of the second kind needs a value, a pointer and a line in MoveInto.
void AddGetOptions(CLI::App& get_command, GetOptions& get, GetValues& values) {
  get_command.add_option("url", get.urls, "URLs: [http:// or https://]host[:port][/path]")
      ->required();
  get_command.add_option("--cacert", get.cacert,
                         "https: trust the CA certificates of this PEM file, not the system's");
  get_command.add_flag("-k,--insecure", get.insecure,
                       "https: do not check the server's certificate (unsafe)");
  get_command.add_option("-X,--request", get.method,
                         "Request method (default GET, HEAD with -I, POST with data)");
  get_command.add_option("-H,--header", get.headers, "Extra header line 'Name: value'");
  values.data_option = get_command.add_option("-d,--data", values.data, "Request body text");
  values.binary_option =
      get_command.add_option("--data-binary", values.data_binary, "Request body: @FILE or text");
  // The exclusion works in both directions: giving -d and --data-binary together is a parse error,
  // so MoveInto never sets both get.data and get.data_file.
  values.data_option->excludes(values.binary_option);
  values.user_option =
      get_command.add_option("-u,--user", values.user, "USER:PASSWORD for Basic authorization");
  get_command.add_flag("-i,--include", get.include_head, "Write the response head before the body");
  get_command.add_flag("-I,--head", get.head_only, "Send HEAD and write the response head only");
  get_command.add_flag("-L,--location", get.follow, "Follow redirects (301, 302, 303, 307, 308)");
  get_command.add_option("--max-redirs", get.max_redirs, "Redirects -L follows per URL")
      ->capture_default_str();
  get_command.add_flag("-f,--fail", get.fail, "Exit 22 on a status of 400 or more, no body");
  get_command.add_flag("-s,--silent", get.silent, "Write no error messages, no progress meter");
  get_command.add_flag("-S,--show-error", get.show_error, "Write error messages even with -s");
  get_command.add_flag("--compressed", get.compressed, "Ask for gzip or deflate and decode it");
  values.write_out_option = get_command.add_option(
      "-w,--write-out", values.write_out,
      "After each URL write FORMAT (or @FILE): %{http_code}, %{time_total}, ...");
  get_command.add_flag("--http1.0", get.http10, "Send HTTP/1.0 requests");
  values.wait_option = get_command.add_option(
      "--wait", values.wait, "Seconds of silence a response may take (default 10)");
  values.max_time_option = get_command.add_option(
      "-m,--max-time", values.max_time, "Seconds each URL may take in all, redirects included");
  get_command.add_flag("--trace", get.trace, "Write the client's trace lines to standard error");
  get_command.add_flag("--trace-time", get.trace_time,
                       "Like --trace, each line after its ISO 8601 date and time");
  get_command.add_flag("--dump", get.dump, "Write a report of each response instead of its body");
  get_command.add_option("-o,--output", get.output, "Write to FILE instead of standard output");
  get_command.add_flag("-#,--progress-bar", get.progress_bar,
                       "Show the progress meter as a bar of '#' (on a terminal)");
  get_command.add_flag("--no-progress-meter", get.no_progress,
                       "Show no progress meter, but error messages");
  get_command.add_flag("-v,--verbose", get.verbose, "Write each status line to standard error");
}

// A wrong command line: the parser's message, named after the subcommand it was for, and
// where to read the options.
int UsageError(const CLI::App& app, const std::string& message) {
  // Lists the subcommands the parser has met so far. Before the parse it is empty and the message
  // is headed "netlace"; after a wrong option in "netlace get --bogus" it holds get, so the
  // message and the help hint both say "netlace get". The caller must return the status, as this
  // function does not exit.
  const auto chosen = app.get_subcommands();
  const std::string command = chosen.empty() ? "netlace" : "netlace " + chosen.front()->get_name();
  std::fprintf(stderr, "%s: %s\nRun '%s --help' for the options.\n", command.c_str(),
               message.c_str(), command.c_str());
  return netlace::tools::kExitUsage;
}

}  // namespace

// Declares the options, checks the first word, parses, and runs the chosen subcommand, whose
// result is the exit status. The option structs live here because the parser holds references into
// them until the parse is over.
int main(int argc, char** argv) {
  CLI::App app{"netlace: a demo host of the Netlace HTTP/1.1 component", "netlace"};
  // Exactly one subcommand is required, which is why the end of main can take get for granted when
  // serve was not chosen.
  app.require_subcommand(1);
  // The version is joined to the text as adjacent string literals, so the macro must expand to a
  // literal.
  app.set_version_flag("--version", "netlace " NETLACE_VERSION_STRING);

  ServeOptions serve;
  CLI::App* serve_command =
      app.add_subcommand("serve", "Serve a page, /echo and (with --root) files; Ctrl-C stops");
  AddServeOptions(*serve_command, serve);

  GetOptions get;
  GetValues values;
  CLI::App* get_command =
      app.add_subcommand("get", "Send one request per URL and write the response bodies");
  AddGetOptions(*get_command, get, values);

  // The first word names the subcommand or is one of the few options of netlace itself.
  // Anything else there is named as the mistake it is; the parser would only say that a
  // subcommand is missing.
  if (argc > 1) {
    const std::string_view word = argv[1];
    // The names are repeated here by hand: a new subcommand must be added to this test too, or it
    // is refused before the parser sees it.
    if (word[0] != '-' && word != "serve" && word != "get") {
      return UsageError(app, "unknown subcommand '" + std::string(word) +
                                 "' (the subcommands are serve and get)");
    }
    // These are the options that may stand without a subcommand. Another option of netlace itself
    // would have to be listed here as well.
    if (word[0] == '-' && word != "-h" && word != "--help" && word != "--version") {
      return UsageError(
          app, "unknown option '" + std::string(word) + "' (put a subcommand first: serve or get)");
    }
  }
  // The help and version exceptions derive from ParseError, so their handlers must come first;
  // otherwise --help would be reported as a usage error. For them app.exit prints the text asked
  // for and returns 0.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    return app.exit(help);
  } catch (const CLI::CallForAllHelp& help) {
    return app.exit(help);
  } catch (const CLI::CallForVersion& version) {
    return app.exit(version);
  } catch (const CLI::ParseError& error) {
    return UsageError(app, error.what());
  }

  // A subcommand tests true once the parse has met it.
  if (*serve_command) return netlace::tools::RunServe(serve);
  // Has to follow the parse, since before it no option counts as given.
  values.MoveInto(get);
  return netlace::tools::RunGet(get);
}
