// netlace: the command-line host of the Netlace component. `netlace serve` runs a small
// server; `netlace get` fetches URLs with the component's synchronous client.
#include <CLI/CLI.hpp>

#include "demo_client.hpp"
#include "demo_server.hpp"

int main(int argc, char** argv) {
  CLI::App app{"netlace: a demo host of the Netlace HTTP/1.1 component"};
  app.require_subcommand(1);

  netlace::tools::ServeOptions serve;
  CLI::App* serve_command =
      app.add_subcommand("serve", "Serve a page, /echo and (with --root) files; Ctrl-C stops");
  serve_command->add_option("--port", serve.port, "Port to listen on (0: a free port)")
      ->capture_default_str()
      ->check(CLI::Range(0, 65535));
  serve_command
      ->add_option("--bind", serve.bind,
                   "Local address to listen on: IPv4 or IPv6, or * for every interface")
      ->capture_default_str();
  serve_command->add_option("--root", serve.root, "Directory of files to serve")
      ->check(CLI::ExistingDirectory);
  serve_command->add_flag("--trace", serve.trace, "Write every trace line to standard error");
  serve_command->add_flag("--strict", serve.strict,
                          "Refuse requests that HTTP/1.1 says a server must refuse");
  serve_command->add_option("--tls-cert", serve.tls_cert,
                            "Serve https with this PEM certificate (chain) file");
  serve_command->add_option("--tls-key", serve.tls_key,
                            "The PEM key of --tls-cert (default: in the certificate file)");

  netlace::tools::GetOptions get;
  std::string data;
  std::string data_binary;
  double wait = 0;
  double max_time = 0;
  CLI::App* get_command =
      app.add_subcommand("get", "Send one request per URL and write the response bodies");
  get_command->add_option("url", get.urls, "http:// or https://host[:port]/path URLs")->required();
  get_command->add_option("--cacert", get.cacert,
                          "https: trust the CA certificates of this PEM file, not the system's");
  get_command->add_flag("-k,--insecure", get.insecure,
                        "https: do not check the server's certificate (unsafe)");
  get_command->add_option("-X,--request", get.method,
                          "Request method (default GET, or POST "
                          "with data)");
  get_command->add_option("-H,--header", get.headers, "Extra header line 'Name: value'");
  CLI::Option* data_option = get_command->add_option("-d,--data", data, "Request body text");
  CLI::Option* binary_option =
      get_command->add_option("--data-binary", data_binary, "Request body: @FILE or text");
  data_option->excludes(binary_option);
  get_command->add_flag("--http1.0", get.http10, "Send HTTP/1.0 requests");
  CLI::Option* wait_option = get_command->add_option(
      "--wait", wait, "Seconds of silence a response may take (default 10)");
  CLI::Option* max_time_option = get_command->add_option(
      "-m,--max-time", max_time, "Seconds each response may take in all (default 300, 0: none)");
  get_command->add_flag("--trace", get.trace, "Write the client's trace lines to standard error");
  get_command->add_flag("--dump", get.dump, "Write a report of each response instead of its body");
  get_command->add_option("-o,--output", get.output, "Write to FILE instead of standard output");
  get_command->add_flag("-v,--verbose", get.verbose, "Write each status line to standard error");

  CLI11_PARSE(app, argc, argv);

  if (*serve_command) return netlace::tools::RunServe(serve);
  if (*data_option) get.data = data;
  if (*binary_option) get.data_file = data_binary;
  if (*wait_option) get.wait = wait;
  if (*max_time_option) get.max_time = max_time;
  return netlace::tools::RunGet(get);
}
