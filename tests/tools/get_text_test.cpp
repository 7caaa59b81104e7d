// The texts of `netlace get`: Basic credentials, redirect targets, request lines, -w formats.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "basic_auth.hpp"
#include "demo_client.hpp"
#include "get_request.hpp"
#include "redirect.hpp"
#include "write_out.hpp"

namespace netlace::tools {
namespace {

TEST(Base64, EncodesTheVectorsOfItsDefinition) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xff\xfe", "//4="},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(Base64(in), out) << in;
  EXPECT_EQ(BasicAuthorization("Aladdin:open sesame"),
            "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_EQ(BasicAuthorization("user"), BasicAuthorization("user:"));
}

TEST(ResolveLocation, ResolvesEveryFormOfReference) {
  std::string error;
  const auto base = HttpUrl::Parse("http://h:81/a/b/c?q=1", error);
  ASSERT_TRUE(base) << error;
  const std::pair<const char*, const char*> cases[] = {
      {"http://other/x", "http://other/x"},
      {"HTTPS://other/x", "HTTPS://other/x"},
      {"//other:82/x", "http://other:82/x"},
      {"/x/./y/../z?k#frag", "http://h:81/x/z?k"},
      {"d", "http://h:81/a/b/d"},
      {"../d", "http://h:81/a/d"},
      {"../../../../d", "http://h:81/d"},
      {"./", "http://h:81/a/b/"},
      {"?other", "http://h:81/a/b/c?other"},
      {"", "http://h:81/a/b/c?q=1"},
  };
  for (const auto& [location, url] : cases)
    EXPECT_EQ(ResolveLocation(*base, location), url) << location;
  // A reference without a scheme keeps that of the base.
  const auto secure = HttpUrl::Parse("https://h/a/b", error);
  ASSERT_TRUE(secure) << error;
  EXPECT_EQ(ResolveLocation(*secure, "//other/x"), "https://other/x");
  EXPECT_EQ(ResolveLocation(*secure, "d?k"), "https://h/a/d?k");
  EXPECT_EQ(RemoveDotSegments("/a/b/../c/./d"), "/a/c/d");
  EXPECT_EQ(RemoveDotSegments("/.."), "/");
}

TEST(RequestHeaderLines, AddWhatTheUserDidNotGiveAndKeepCredentialsAtHome) {
  GetOptions options;
  options.headers = {"Cookie: k=v", "Accept: text/plain"};
  options.user = "u:p";
  options.compressed = true;
  std::string error;
  GetRequest request{*HttpUrl::Parse("http://h:8/", error), "POST", "x", true};
  EXPECT_EQ(RequestHeaderLines(options, request),
            (std::vector<std::string>{"Cookie: k=v", "Accept: text/plain",
                                      BasicAuthorization("u:p"), "Accept-Encoding: deflate, gzip",
                                      "Content-Type: application/x-www-form-urlencoded"}));
  request.first_origin = false;
  request.body.reset();
  options.headers.push_back("accept-encoding: gzip");
  EXPECT_EQ(RequestHeaderLines(options, request),
            (std::vector<std::string>{"Accept: text/plain", "accept-encoding: gzip"}));
}

TEST(WriteOut, ExpandsVariablesAndEscapesAndRefusesUnknownNames) {
  std::string error;
  const auto format =
      WriteOut::Parse("%{http_code}\\t%{time_total}\\n100%% \\x %{url_effective}", error);
  ASSERT_TRUE(format) << error;
  TransferFacts facts;
  facts.http_code = "404";
  facts.time_total = 0.25;
  facts.url_effective = "http://h/";
  EXPECT_EQ(format->Expand(facts), "404\t0.250000\n100% \\x http://h/");
  for (const char* bad : {"%{nope}", "%{http_code", "%{}"}) {
    EXPECT_FALSE(WriteOut::Parse(bad, error)) << bad;
  }
  EXPECT_NE(error.find("%{"), std::string::npos);
  for (const std::string_view name : WriteOut::Variables()) {
    EXPECT_TRUE(WriteOut::Parse("%{" + std::string(name) + "}", error)) << name;
  }
}

}  // namespace
}  // namespace netlace::tools
