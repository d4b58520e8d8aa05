#include "net/part_uploader.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/http_test_server.h"
#include "tests/support/manual_clock.h"
#include "tests/support/temp_dir.h"

namespace xk::part_uploader_test {
namespace {

using nlohmann::json;
using test::HttpAnswer;
using test::HttpTestServer;
using test::TempDir;

std::string cbor(const json& doc) {
  std::vector<uint8_t> bytes = json::to_cbor(doc);
  return std::string(bytes.begin(), bytes.end());
}

std::string inProgress(int step) {
  return cbor({{"run", {{"partial", {{"incomplete", true}, {"in_progress", true}}}}}, {"modules", step}});
}

TEST(IsFinishedRunDocument, OnlyInProgressDocumentsAndNonDocumentsPass) {
  struct Case {
    std::string bytes;
    bool finished;
  } cases[] = {
      {inProgress(0), false},
      {cbor({{"run", {{"verdict", "Pass"}}}}), true},
      {cbor({{"run", {{"partial", {{"in_progress", false}}}}}}), true},
      {cbor({{"run", {{"partial", {{"in_progress", "true"}}}}}}), true},
      {cbor({{"other", 1}}), false},
      {cbor(json::array({1, 2})), false},
      {"not cbor at all", false},
      {inProgress(0) + "trailing", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isFinishedRunDocument(c.bytes), c.finished);
}

TEST(RunsEndpoint, TrailingSlashesAreDropped) {
  EXPECT_EQ(runsEndpoint("http://h//"), "http://h/v1/runs");
  EXPECT_EQ(runsEndpoint("http://h"), "http://h/v1/runs");
  EXPECT_EQ(runsEndpoint("https://h/base/"), "https://h/base/v1/runs");
}

TEST(PartUploadInterval, ReadsTheEnvironmentAsADecimalOfAtLeastOneSecond) {
  struct Case {
    const char* value;
    int32_t ms;
  } cases[] = {{nullptr, 60000}, {"999", 60000}, {"1000", 1000}, {"2500ms", 2500}, {"abc", 60000}, {"-5", 60000}};
  for (const Case& c : cases) {
    if (c.value) {
      setenv("XK_PART_INTERVAL_MS", c.value, 1);
    } else {
      unsetenv("XK_PART_INTERVAL_MS");
    }
    EXPECT_EQ(partUploadIntervalMs(), c.ms) << (c.value ? c.value : "unset");
  }
}

TEST(PartUploadInterval, NoThreadWithoutLiveUploadOrWithNoUpload) {
  TempDir dir;
  setenv("XK_DATA_DIR", dir.path().c_str(), 1);
  CliOptions no_live;
  no_live.live_upload = false;
  EXPECT_EQ(partUploadInterval(no_live, dir.path() + "/p.cbor"), nullptr);
  CliOptions no_upload;
  no_upload.no_upload = true;
  EXPECT_EQ(partUploadInterval(no_upload, dir.path() + "/p.cbor"), nullptr);
  EXPECT_EQ(startPartUploader({"", "http://h", "", "", 1000}, httpPost), nullptr);
  EXPECT_EQ(startPartUploader({"p", "", "", "", 1000}, httpPost), nullptr);
}

struct FakeServer {
  std::vector<int> statuses;  // answered in order, the last one repeated
  int calls = 0;
  HttpHeaders last_headers;
  std::string last_url;
  HttpPoster poster() {
    return [this](const std::string& url, const std::string&, const HttpHeaders& h, const std::string& type) {
      EXPECT_EQ(type, "application/cbor");
      last_url = url;
      last_headers = h;
      int s = statuses[std::min<size_t>(calls, statuses.size() - 1)];
      ++calls;
      if (s == 0) return Result<HttpResponse>(makeError(FailureKind::driver_error, "down"));
      return Result<HttpResponse>(HttpResponse{s, ""});
    };
  }
};

TEST(PartUploader, ResendsAfterRetryableAnswersAndNotAfterRefusalsUntilTheFileChanges) {
  struct Case {
    int status;
    bool resent_unchanged;
  } cases[] = {{200, false}, {422, false}, {404, false}, {408, true}, {429, true}, {503, true}, {0, true}};
  for (const Case& c : cases) {
    TempDir dir;
    std::string path = dir.write("part-group.cbor", inProgress(1));
    FakeServer server;
    server.statuses = {c.status};
    PartUploader uploader({path, "http://h//", "", "", 1000}, server.poster());
    uploader.uploadIfChanged();
    uploader.uploadIfChanged();
    EXPECT_EQ(server.calls, c.resent_unchanged ? 2 : 1) << c.status;
    EXPECT_EQ(server.last_url, "http://h/v1/runs");
    dir.write("part-group.cbor", inProgress(22));
    uploader.uploadIfChanged();
    EXPECT_EQ(server.calls, c.resent_unchanged ? 3 : 2) << c.status;
  }
}

TEST(PartUploader, SkipsMissingEmptyAndFinishedFilesWithoutCounting) {
  TempDir dir;
  std::string path = dir.path() + "/part-group.cbor";
  FakeServer server;
  server.statuses = {200};
  PartUploader uploader({path, "https://h", "c0", "tok", 1000}, server.poster());
  uploader.uploadIfChanged();
  dir.write("part-group.cbor", "");
  uploader.uploadIfChanged();
  dir.write("part-group.cbor", cbor({{"run", {{"verdict", "Pass"}}}}));
  uploader.uploadIfChanged();
  EXPECT_EQ(server.calls, 0);
  PartUploader::Counts n = uploader.counts();
  EXPECT_EQ(n.sent + n.rejected + n.failed + n.skipped, 0);

  dir.write("part-group.cbor", inProgress(3));
  uploader.uploadIfChanged();
  uploader.uploadIfChanged();
  EXPECT_EQ(server.calls, 1);
  EXPECT_EQ(uploader.counts().sent, 1);
  EXPECT_EQ(uploader.counts().skipped, 1);
  EXPECT_EQ(server.last_headers, (HttpHeaders{{"X-Xk-Contributor", "c0"}, {"Authorization", "Bearer tok"}}));
}

TEST(PartUploader, TheThreadPostsOneIntervalAfterTheStartAndStopsAtOnce) {
  test::ManualClock manual;
  test::ScopedClock scoped(manual);
  TempDir dir;
  std::string path = dir.write("part-group.cbor", inProgress(1));
  HttpTestServer server;
  auto uploader = startPartUploader({path, server.url() + "/", "", "", 60000}, httpPost);
  ASSERT_NE(uploader, nullptr);
  EXPECT_FALSE(server.waitForRequests(1, 150));  // nothing before the first interval
  manual.advance(60000);
  ASSERT_TRUE(server.waitForRequests(1, 5000));
  EXPECT_EQ(server.requests()[0].path, "/v1/runs");
  EXPECT_EQ(server.requests()[0].body, inProgress(1));
  uploader->stop();
  uploader->stop();
}

}  // namespace
}  // namespace xk::part_uploader_test
