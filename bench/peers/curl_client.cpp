// A libcurl peer of the client benchmark: the easy interface with one handle reused for N
// sequential GETs, so that libcurl keeps the one connection alive between them.
// Usage: bench_curl_client PORT N   (prints "requests N seconds S")
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::size_t Collect(char* data, std::size_t size, std::size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PORT N\n", argv[0]);
    return 2;
  }
  const std::string url = std::string("http://127.0.0.1:") + argv[1] + "/";
  const long count = std::atol(argv[2]);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* handle = curl_easy_init();
  std::string body;
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(handle, CURLOPT_TCP_NODELAY, 1L);
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < count; ++i) {
    body.clear();
    long status = 0;
    if (curl_easy_perform(handle) != CURLE_OK ||
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200 ||
        body != "Hello, world!") {
      std::fprintf(stderr, "request %ld failed\n", i);
      return 1;
    }
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("requests %ld seconds %.6f\n", count, took.count());
  curl_easy_cleanup(handle);
  curl_global_cleanup();
  return 0;
}
