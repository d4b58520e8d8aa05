#include "net/version_check.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/local_store.h"
#include "tests/support/http_test_server.h"
#include "tests/support/temp_dir.h"

namespace xk::version_check_test {
namespace {

using test::HttpAnswer;
using test::HttpTestServer;

std::vector<std::string> highlightsOf(const UpdateOffer& offer, size_t note) {
  return note < offer.notes.size() ? offer.notes[note].highlights : std::vector<std::string>{};
}

// Runs the thread body in this thread and takes what it published.
std::optional<UpdateOffer> offerFor(HttpTestServer& server, HttpAnswer answer, const std::string& current,
                                    const std::string& data_dir = "") {
  server.queue(std::move(answer));
  VersionCheck check;
  check.state = std::make_shared<VersionState>();
  checkLatestVersion(check.state, server.url(), current, data_dir);
  UpdateOffer offer;
  if (!check.takeOffer(offer)) return std::nullopt;
  return offer;
}

TEST(VersionCheck, OffersOnlyANewerReleaseFromAWellFormedOkAnswer) {
  HttpTestServer server;
  const std::string notes = R"("notes":[{"version":"0.9.198","date":"2026-12-01","highlights":["Faster"]}])";
  struct Case {
    const char* name;
    int status;
    std::string body;
    const char* current;
    const char* want;  // the offered version, or nullptr for none
  } cases[] = {
      {"newer", 200, R"({"latest":"0.9.198",)" + notes + "}", "0.9.197", "0.9.198"},
      {"same", 200, R"({"latest":"0.9.197"})", "0.9.197", nullptr},
      {"older", 200, R"({"latest":"0.9.100"})", "0.9.197", nullptr},
      {"running version unknown", 200, R"({"latest":"0.9.100"})", "", "0.9.100"},
      {"accepted, not answered", 202, R"({"latest":"0.9.198"})", "0.9.197", nullptr},
      {"no content", 204, "", "0.9.197", nullptr},
      {"server error", 500, R"({"latest":"0.9.198"})", "0.9.197", nullptr},
      {"no latest", 200, R"({"notes":[]})", "0.9.197", nullptr},
      {"latest not a string", 200, R"({"latest":198})", "0.9.197", nullptr},
      {"a number among the notes", 200, R"({"latest":"0.9.198","notes":[{"version":"a"},3]})", "0.9.197", nullptr},
      {"notes not an array", 200, R"({"latest":"0.9.198","notes":{}})", "0.9.197", nullptr},
      {"note date not a string", 200, R"({"latest":"0.9.198","notes":[{"date":7}]})", "0.9.197", nullptr},
      {"not JSON", 200, "latest 0.9.198", "0.9.197", nullptr},
      {"not an object", 200, R"(["0.9.198"])", "0.9.197", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<UpdateOffer> offer = offerFor(server, {c.status, c.body, {}}, c.current);
    ASSERT_EQ(offer.has_value(), c.want != nullptr);
    if (!offer) continue;
    EXPECT_EQ(offer->latest, c.want);
    EXPECT_EQ(offer->url, server.url());
  }
  EXPECT_EQ(server.requests().size(), std::size(cases));

  const std::optional<UpdateOffer> offer = offerFor(server, {200, cases[0].body, {}}, "0.9.197");
  ASSERT_TRUE(offer.has_value());
  ASSERT_EQ(offer->notes.size(), 1u);
  EXPECT_EQ(offer->notes[0].version, "0.9.198");
  EXPECT_EQ(offer->notes[0].date, "2026-12-01");
  EXPECT_EQ(highlightsOf(*offer, 0), std::vector<std::string>{"Faster"});
}

TEST(VersionCheck, HighlightsKeepOnlyTheirStrings) {
  HttpTestServer server;
  struct Case {
    const char* note;
    std::vector<std::string> want;
  } cases[] = {
      {R"({"version":"0.9.198"})", {}},
      {R"({"highlights":[1,"Fixes",{"a":1},"More"]})", {"Fixes", "More"}},
      {R"({"highlights":"One line"})", {"One line"}},
      {R"({"highlights":[]})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    const std::optional<UpdateOffer> offer =
        offerFor(server, {200, std::string(R"({"latest":"1.0","notes":[)") + c.note + "]}", {}}, "0.9.197");
    ASSERT_TRUE(offer.has_value());
    ASSERT_EQ(offer->notes.size(), 1u);
    EXPECT_EQ(offer->notes[0].highlights, c.want);
  }
  // Highlights of another kind are a malformed answer.
  EXPECT_FALSE(offerFor(server, {200, R"({"latest":"1.0","notes":[{"highlights":5}]})", {}}, "0.9.197").has_value());
}

TEST(VersionCheck, ASkippedReleaseSuppressesItselfAndOlderOnes) {
  HttpTestServer server;
  test::TempDir store;
  struct Case {
    const char* skipped;  // nullptr: no file
    const char* latest;
    bool offered;
  } cases[] = {
      {"0.9.198", "0.9.198", false}, {"0.9.198", "0.9.199", true}, {"0.9.199", "0.9.198", false},
      {"0.9.198\r\n", "0.9.198", false}, {nullptr, "0.9.198", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.skipped ? c.skipped : "none");
    std::remove((store.path() + "/version_skipped").c_str());
    if (c.skipped) store.write("version_skipped", c.skipped);
    const std::string body = std::string(R"({"latest":")") + c.latest + "\"}";
    EXPECT_EQ(offerFor(server, {200, body, {}}, "0.9.197", store.path()).has_value(), c.offered);
    // Without a store the skipped version is not consulted.
    EXPECT_TRUE(offerFor(server, {200, body, {}}, "0.9.197", "").has_value());
  }
}

TEST(VersionCheck, OnePostOfTheRunningVersionAndAnOfferTakenOnce) {
  HttpTestServer server;
  server.setDefault({200, R"({"latest":"0.9.198","notes":[]})", {}});
  VersionCheck check;
  UpdateOffer offer;
  EXPECT_FALSE(check.takeOffer(offer));  // nothing started

  startVersionCheck(check, server.url() + "//", "0.9.197", "");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool taken = false;
  while (!(taken = check.takeOffer(offer)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(taken);
  EXPECT_EQ(offer.latest, "0.9.198");
  EXPECT_EQ(offer.url, server.url());
  UpdateOffer again;
  EXPECT_FALSE(check.takeOffer(again));
  EXPECT_FALSE(check.takeOffer(again));
  EXPECT_TRUE(check.state->ready.load());

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/v1/version");
  EXPECT_EQ(seen[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(seen[0].headers.count("authorization"), 0u);
  EXPECT_EQ(seen[0].body, R"({"current":"0.9.197","platform":"linux"})");
}

TEST(VersionCheck, NoServerOrNoAnswerGivesNoOfferAndNoRequest) {
  HttpTestServer server;
  for (const std::string& base : {std::string(), std::string("///")}) {
    auto state = std::make_shared<VersionState>();
    checkLatestVersion(state, base, "0.9.197", "");
    EXPECT_FALSE(state->ready.load()) << base;
  }
  EXPECT_TRUE(server.requests().empty());

  // A port nobody listens on: a transport failure, silently.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  auto state = std::make_shared<VersionState>();
  checkLatestVersion(state, "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), "0.9.197", "");
  ::close(fd);
  EXPECT_FALSE(state->ready.load());
}

// Starts the check against a listener that takes the whole request in and never answers, then ends
// the program with the request in flight.
[[noreturn]] void exitWhileTheRequestIsInFlight() {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 4) != 0)
    std::_Exit(10);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  VersionCheck check;
  startVersionCheck(check, "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), "0.9.197", "");
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, 30000) != 1) std::_Exit(11);
  const int conn = ::accept(listener, nullptr, nullptr);
  std::string seen;
  char buf[4096];
  while (seen.find("\"platform\":\"linux\"}") == std::string::npos) {
    pollfd q{conn, POLLIN, 0};
    if (::poll(&q, 1, 30000) != 1) std::_Exit(12);
    const ssize_t n = ::read(conn, buf, sizeof buf);
    if (n <= 0) std::_Exit(13);
    seen.append(buf, static_cast<size_t>(n));
  }
  std::fprintf(stderr, "request in flight\n");
  std::exit(0);
}

// The detached thread must not hold the program back, nor break its exit.
TEST(VersionCheckDeathTest, ProgramExitsCleanlyWhileTheRequestIsInFlight) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exitWhileTheRequestIsInFlight(), testing::ExitedWithCode(0), "request in flight");
}

}  // namespace
}  // namespace xk::version_check_test
