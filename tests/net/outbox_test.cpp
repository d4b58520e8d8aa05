#include "net/outbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "records/integrity/integrity.h"
#include "tests/support/http_test_server.h"
#include "tests/support/run_files.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace xk::outbox_test {
namespace {

namespace fs = std::filesystem;
using test::HttpAnswer;
using test::HttpTestServer;
using test::TempDir;
using nlohmann::json;

struct Outbox {
  TempDir dir;
  std::string box() const { return dir.path() + "/outbox"; }
  void put(const std::string& name, const std::string& bytes = "x") const { dir.write("outbox/" + name, bytes); }
  bool queued(const std::string& name) const { return fs::exists(box() + "/" + name); }
  bool rejected(const std::string& name) const { return fs::exists(box() + "/rejected/" + name); }
};

TEST(Outbox, EnqueueCopiesUnderCborNameAndNeverReplacesAQueuedFile) {
  Outbox o;
  std::string src = o.dir.write("src/r1.run.json", "doc");
  std::string other = o.dir.write("other/r1.run.json", "another doc");
  std::string first, second;
  ASSERT_TRUE(enqueueOutbox(o.box(), src, &first).ok());
  ASSERT_TRUE(enqueueOutbox(o.box(), other, &second).ok());
  EXPECT_EQ(fs::path(first).filename(), "r1.run.cbor");
  EXPECT_TRUE(std::regex_match(fs::path(second).filename().string(), std::regex("r1-[0-9a-f]{1,4}\\.run\\.cbor")))
      << second;
  EXPECT_EQ(outboxCount(o.box()), 2);
  EXPECT_TRUE(fs::exists(src));

  std::string named;
  ASSERT_TRUE(enqueueOutbox(o.box(), o.dir.write("src/r1.run.gpu0.telemetry.cbor", "tel"), &named,
                            "r1.run.gpu0.telemetry.cbor")
                  .ok());
  EXPECT_EQ(fs::path(named).filename(), "r1.run.gpu0.telemetry.cbor");

  Result<Unit> missing = enqueueOutbox(o.box(), o.dir.path() + "/nope.cbor", nullptr);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().context, "cannot enqueue " + o.dir.path() + "/nope.cbor: cannot read it");
  Result<Unit> no_dir = enqueueOutbox(src + "/box", src, nullptr);
  ASSERT_FALSE(no_dir.ok());
  EXPECT_EQ(no_dir.error().context.rfind("cannot create outbox " + src + "/box: ", 0), 0u);
}

// What the outbox holds once is not queued again, whatever its name: the same bytes, or a record
// of the same integrity hash in other bytes (an integer in a longer head). An entry deleted
// meanwhile holds nothing.
TEST(Outbox, OneEntryPerRecord) {
  Outbox o;
  json doc = {{"run", {{"verdict", "Pass"}, {"n", 5}}}};
  sealRunDocument(doc, false);
  fs::create_directories(o.dir.path() + "/src");
  const std::string run = test::writeCborFile(o.dir.path() + "/src", "r.run.cbor", doc);
  std::vector<uint8_t> wide = json::to_cbor(doc);
  const std::vector<uint8_t> five = {0x61, 'n', 0x05};
  const auto at = std::search(wide.begin(), wide.end(), five.begin(), five.end());
  ASSERT_NE(at, wide.end());
  const std::vector<uint8_t> eight_byte_five = {0x1b, 0, 0, 0, 0, 0, 0, 0, 5};
  wide.insert(wide.erase(at + 2), eight_byte_five.begin(), eight_byte_five.end());
  const std::string copy = o.dir.write("copy/r.run.cbor", std::string(wide.begin(), wide.end()));
  const std::string stream = o.dir.write("src/r.telemetry.cbor", "samples");
  std::string first, again;
  ASSERT_TRUE(enqueueOutbox(o.box(), run, &first).ok());
  struct Case {
    const char* what;
    std::string source, name;
    bool queued;
  } cases[] = {
      {"the same file", run, "", false},
      {"the same record in other bytes", copy, "", false},
      {"the same record under another name", run, "x.run.cbor", false},
      {"a telemetry stream", stream, "", true},
      {"the same stream again", stream, "r.run.telemetry.cbor", false},
  };
  for (const Case& c : cases) {
    const int32_t before = outboxCount(o.box());
    std::string queued;
    ASSERT_TRUE(enqueueOutbox(o.box(), c.source, &queued, c.name).ok()) << c.what;
    EXPECT_EQ(outboxCount(o.box()), before + (c.queued ? 1 : 0)) << c.what;
    if (!c.queued) {
      EXPECT_TRUE(queued == first || fs::path(queued).filename() == "r.telemetry.cbor") << c.what;
    }
  }
  fs::remove(first);
  ASSERT_TRUE(enqueueOutbox(o.box(), run, &again).ok());
  EXPECT_EQ(fs::path(again).filename(), "r.run.cbor");
  EXPECT_EQ(outboxCount(o.box()), 2);
}

// `upload` of one record twice while the server fails, then once more when it answers: the server
// receives the record once.
TEST(OutboxProgram, ARecordUploadedTwiceWhileTheServerFailsIsSentOnce) {
  TempDir dir;
  HttpTestServer server;
  int status = 500;
  server.setHandler([&](const test::HttpRequestSeen&) {
    return status == 200 ? HttpAnswer{200, test::kAcceptedBody, {}} : HttpAnswer{500, "down", {}};
  });
  json doc = {{"run", {{"verdict", "Pass"}}}};
  sealRunDocument(doc, false);
  const std::string run = test::writeCborFile(dir.path(), "r.run.cbor", doc);
  const std::map<std::string, std::optional<std::string>> env = {{"XK_DATA_DIR", dir.path() + "/store"}};
  for (int i = 0; i < 2; ++i) EXPECT_EQ(test::runProgram({"upload", "--server", server.url(), run}, env).exit_code, 3);
  status = 200;
  const test::ProgramRun flushed = test::runProgram({"upload", "--server", server.url()}, env);
  EXPECT_EQ(flushed.exit_code, 0) << flushed.err;
  EXPECT_EQ(flushed.out, "Upload: sent 1 to " + server.url() + ".\n");
  EXPECT_EQ(server.requests().size(), 3u);  // one refused try per upload, then the one that went
}

TEST(Outbox, FlushRoutesBySuffixSendsAcceptedFilesAndHoldsStreamsBehindTheirRun) {
  Outbox o;
  HttpTestServer server;
  o.put("20250101T000000Z_a_0001.run.cbor", "run");
  o.put("20250101T000000Z_a_0001.run.gpu0.telemetry.cbor", "tel");
  o.put("b.diag.cbor", "diag");
  o.put("c.json", "ignored");
  o.put("empty.run.cbor", "");
  std::map<std::string, std::string> routes;
  server.setHandler([&](const test::HttpRequestSeen& r) {
    routes[r.body] = r.path;
    return HttpAnswer{200, test::kAcceptedBody, {}};
  });
  OutboxFlushResult r = flushOutbox(o.box(), server.url() + "//", "c0", httpPost, "tok");
  EXPECT_EQ(r.sent, 3);
  EXPECT_EQ(r.kept, 0);
  EXPECT_EQ(routes["run"], "/v1/runs");
  EXPECT_EQ(routes["tel"], "/v1/telemetry");
  EXPECT_EQ(routes["diag"], "/v1/diag");
  EXPECT_FALSE(o.queued("empty.run.cbor"));
  EXPECT_EQ(outboxCount(o.box()), 0);
  auto seen = server.requests();
  EXPECT_EQ(seen[0].headers["x-xk-contributor"], "c0");
  EXPECT_EQ(seen[0].headers["authorization"], "Bearer tok");
  EXPECT_EQ(uploadSummaryText(r, "S", "Q"), "Upload: sent 3 to S.");

  // A run record that fails keeps its stream queued without a request.
  o.put("r.run.cbor", "run");
  o.put("r.run.gpu1.telemetry.cbor", "tel");
  server.setHandler([](const test::HttpRequestSeen&) { return HttpAnswer{500, "oops", {}}; });
  size_t before = server.requests().size();
  r = flushOutbox(o.box(), server.url(), "", httpPost, "");
  EXPECT_EQ(r.kept, 2);
  EXPECT_EQ(server.requests().size(), before + 1);
  EXPECT_EQ(r.reason, "HTTP 500: oops");
}

TEST(Outbox, AnswerRulesDecideSentRejectedKeptOrStop) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    const char* outcome;  // "sent", "rejected", "kept", "stop"
  } cases[] = {
      {"a.run.cbor", 200, "{\"report_hash\":\"h\"}", "sent"},
      {"a.run.cbor", 200, "<html>ok</html>", "stop"},
      {"a.run.cbor", 200, "{\"report_hash\":1}", "stop"},
      {"a.run.cbor", 409, "", "rejected"},
      {"a.run.cbor", 415, "", "rejected"},
      {"a.run.cbor", 422, "", "rejected"},
      {"a.run.cbor", 400, "{\"detail\":\"bad\"}", "rejected"},
      {"a.run.cbor", 400, "<html>", "stop"},
      {"a.telemetry.cbor", 413, "", "rejected"},
      {"a.telemetry.cbor", 404, "", "rejected"},
      {"a.run.cbor", 413, "", "kept"},
      {"a.run.cbor", 404, "", "stop"},
      {"a.run.cbor", 401, "", "stop"},
      {"a.run.cbor", 408, "", "kept"},
      {"a.run.cbor", 429, "", "kept"},
      {"a.run.cbor", 503, "", "kept"},
      {"a.run.cbor", 301, "", "kept"},
  };
  for (const Case& c : cases) {
    Outbox o;
    o.put(c.name);
    o.put("z.run.cbor");  // tried after a kept file, untouched after a stop
    int calls = 0;
    HttpPoster poster = [&](const std::string&, const std::string&, const HttpHeaders&, const std::string&) {
      ++calls;
      if (calls == 1) return Result<HttpResponse>(HttpResponse{c.status, c.body});
      return Result<HttpResponse>(HttpResponse{200, "{\"report_hash\":\"h\"}"});
    };
    OutboxFlushResult r = flushOutbox(o.box(), "http://h", "", poster, "");
    std::string outcome = c.outcome;
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.status) + " " + c.body);
    if (outcome == "sent") {
      EXPECT_EQ(r.sent, 2);
    } else if (outcome == "rejected") {
      EXPECT_EQ(r.rejected, 1);
      EXPECT_TRUE(o.rejected(c.name));
      ASSERT_EQ(r.rejected_notes.size(), 1u);
      EXPECT_EQ(r.rejected_notes[0], std::string(c.name) + ": " + describeHttpStatus(c.status, c.body));
      EXPECT_EQ(r.sent, 1);
    } else if (outcome == "kept") {
      EXPECT_EQ(r.kept, 1);
      EXPECT_EQ(r.sent, 1);
      EXPECT_TRUE(o.queued(c.name));
    } else {
      EXPECT_EQ(r.kept, 2);
      EXPECT_EQ(calls, 1);
      EXPECT_TRUE(o.queued(c.name));
    }
  }
}

TEST(Outbox, TransportFailureStopsAndKeepsTheRest) {
  Outbox o;
  o.put("a.run.cbor");
  o.put("b.run.cbor");
  HttpPoster down = [](const std::string&, const std::string&, const HttpHeaders&, const std::string&) {
    return Result<HttpResponse>(makeError(FailureKind::driver_error, "connect: refused"));
  };
  OutboxFlushResult r = flushOutbox(o.box(), "http://h", "", down, "");
  EXPECT_EQ(r.kept, 2);
  EXPECT_EQ(r.reason, "transport failure: connect: refused");
  EXPECT_EQ(uploadSummaryText(r, "http://h", "/q"),
            "Upload to http://h: sent 0 of 2.\n  NOT SENT: 2 kept in the queue (will retry).\n"
            "    reason: transport failure: connect: refused\n    queue : /q\n"
            "    retry : quenvale upload   (also flushes automatically on the next run)");
}

TEST(Outbox, DescribeAndSummaryTexts) {
  EXPECT_EQ(describeHttpStatus(200, ""), "HTTP 200 (not a quenvale server's answer)");
  EXPECT_EQ(describeHttpStatus(413, "  \n "), "HTTP 413 (payload too large -- raise the server/proxy body limit)");
  EXPECT_EQ(describeHttpStatus(429, "slow\tdown\r\n"), "HTTP 429 (rate-limited): slow down");
  EXPECT_EQ(describeHttpStatus(408, ""), "HTTP 408 (request timeout)");
  EXPECT_EQ(describeHttpStatus(500, std::string(160, 'a')), "HTTP 500: " + std::string(160, 'a') + "...");
  EXPECT_EQ(describeHttpStatus(500, std::string(159, 'a')), "HTTP 500: " + std::string(159, 'a'));
  OutboxFlushResult r;
  r.sent = 1;
  r.rejected = 1;
  r.rejected_notes = {"x.run.cbor: HTTP 422"};
  EXPECT_EQ(uploadSummaryText(r, "S", "Q"),
            "Upload to S: sent 1 of 2.\n  REJECTED by the server: 1 moved to outbox/rejected/ (NOT retried):\n"
            "    - x.run.cbor: HTTP 422");
  EXPECT_EQ(uploadSummaryText(OutboxFlushResult{}, "S", "Q"), "Upload: sent 0 to S.");
}

TEST(Outbox, ThePlainHttpRemoteServerGetsNoToken) {
  Outbox o;
  o.put("a.run.cbor");
  HttpHeaders seen;
  HttpPoster poster = [&](const std::string&, const std::string&, const HttpHeaders& h, const std::string&) {
    seen = h;
    return Result<HttpResponse>(HttpResponse{200, "{\"report_hash\":\"h\"}"});
  };
  flushOutbox(o.box(), "http://results.example", "", poster, "secret");
  EXPECT_TRUE(seen.empty());
}

}  // namespace
}  // namespace xk::outbox_test
