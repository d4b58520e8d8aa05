#include "net/http_post.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/http_test_server.h"

namespace xk::http_post_test {
namespace {

using test::HttpAnswer;
using test::HttpTestServer;

TEST(HttpPost, SendsBodyContentTypeAndHeadersInOrderAndReturnsTheAnswer) {
  HttpTestServer server;
  server.queue({201, "{\"report_hash\":\"x\"}", {}});
  std::string body("\x00\xa1\xff\x10", 4);
  Result<HttpResponse> r = httpPost(server.url() + "/v1/runs", body,
                                    {{"X-One", "1"}, {"CONTENT-TYPE", "text/plain"}, {"X-Two", "2"}},
                                    "application/cbor");
  ASSERT_TRUE(r.ok()) << r.error().context;
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "{\"report_hash\":\"x\"}");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/v1/runs");
  EXPECT_EQ(seen[0].body, body);
  EXPECT_EQ(seen[0].headers["content-type"], "application/cbor");
  EXPECT_EQ(seen[0].headers["x-one"], "1");
  EXPECT_EQ(seen[0].headers["x-two"], "2");
  EXPECT_EQ(seen[0].headers["user-agent"], "quenvale");
}

TEST(HttpPost, EveryStatusComesBackAsAValueAndRedirectsAreNotFollowed) {
  HttpTestServer server;
  server.queue({307, "", {{"Location", server.url() + "/elsewhere"}}});
  server.queue({204, "", {}});
  server.queue({503, "busy", {}});
  for (int expected : {307, 204, 503}) {
    Result<HttpResponse> r = httpPost(server.url() + "/p", "x", {}, "application/json");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, expected);
  }
  EXPECT_EQ(server.requests().size(), 3u);  // the redirect target was never asked
  EXPECT_EQ(server.requests()[1].path, "/p");
}

TEST(HttpPost, BadUrlsAndUnreachableServersAreErrors) {
  for (const char* url : {"results.example/v1/runs", "ftp://h/x", "", "http://"}) {
    Result<HttpResponse> r = httpPost(url, "x", {}, "application/cbor");
    ASSERT_FALSE(r.ok()) << url;
    EXPECT_EQ(r.error().kind, FailureKind::unsupported);
    EXPECT_EQ(r.error().context, std::string("bad URL: ") + url);
  }
  int port;
  {
    HttpTestServer gone;
    port = gone.port();
  }
  Result<HttpResponse> r = httpPost("http://127.0.0.1:" + std::to_string(port) + "/v1/runs", "x", {}, "a/b");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, FailureKind::driver_error);
  EXPECT_EQ(r.error().context.rfind("connect: HTTP error", 0), 0u) << r.error().context;
}

TEST(ServerBaseUrl, OverrideThenEnvironmentThenBuiltIn) {
  setenv("XK_SERVER_URL", "http://env.example", 1);
  EXPECT_EQ(serverBaseUrl("http://flag.example"), "http://flag.example");
  EXPECT_EQ(serverBaseUrl(""), "http://env.example");
  setenv("XK_SERVER_URL", "", 1);
  EXPECT_EQ(serverBaseUrl(""), kDefaultServerUrl);
  unsetenv("XK_SERVER_URL");
  EXPECT_EQ(serverBaseUrl(""), kDefaultServerUrl);
}

TEST(UploadHeaders, TheTokenTravelsOnlyOverHttpsOrToThisMachine) {
  struct Case {
    const char* url;
    bool token;
  } cases[] = {
      {"https://results.example/v1/runs", true}, {"http://127.0.0.1:8080/v1/runs", true},
      {"http://127.4.5.6/v1/runs", true},         {"http://localhost/v1/runs", true},
      {"http://[::1]:9/v1/runs", true},           {"http://results.example/v1/runs", false},
      {"http://127.0.0.1.evil.example/", false},  {"http://10.0.0.1/v1/runs", false},
  };
  for (const Case& c : cases) {
    HttpHeaders h = uploadHeaders(c.url, "X-XK-Contributor", "c0ffee", "tok");
    ASSERT_GE(h.size(), 1u);
    EXPECT_EQ(h[0], (std::pair<std::string, std::string>{"X-XK-Contributor", "c0ffee"}));
    EXPECT_EQ(h.size() == 2, c.token) << c.url;
    if (c.token) {
      EXPECT_EQ(h[1].second, "Bearer tok");
    }
  }
  EXPECT_TRUE(uploadHeaders("https://h/", "X", "", "").empty());
}

TEST(HttpPost, AnOversizedAnswerEndsAtTheCapWithItsStatus) {
  HttpTestServer server;
  server.queue({200, std::string(kMaxHttpAnswerBytes + 4096, 'a'), {}});
  Result<HttpResponse> r = httpPost(server.url() + "/v1/runs", "x", {}, "application/cbor");
  ASSERT_TRUE(r.ok()) << r.error().context;
  EXPECT_EQ(r->status, 200);
  EXPECT_LE(r->body.size(), kMaxHttpAnswerBytes);
}

}  // namespace
}  // namespace xk::http_post_test
