#include "net/run_upload.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/local_store.h"
#include "net/outbox.h"
#include "records/integrity/integrity.h"
#include "tests/support/http_test_server.h"
#include "tests/support/temp_dir.h"

namespace xk::run_upload_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string cbor(const json& doc) {
  auto bytes = json::to_cbor(doc);
  return std::string(bytes.begin(), bytes.end());
}

json runWithOutcomes(const std::vector<std::string>& outcomes) {
  json cards = json::array();
  for (size_t i = 0; i < outcomes.size(); ++i) cards.push_back({{"gpu_index", i}, {"outcome", outcomes[i]}});
  return {{"run", {{"verdict", "Fail"}}}, {"assessment", {{"cards", cards}}}};
}

struct Store {
  test::TempDir dir;
  Store() { setenv("XK_DATA_DIR", (dir.path() + "/store").c_str(), 1); }
  std::string outbox() const { return dir.path() + "/store/outbox"; }
};

TEST(FaultTelemetryFiles, OnlyAFaultyRunSendsItsExistingStreams) {
  test::TempDir dir;
  std::string run = dir.write("r1.run.cbor", cbor(runWithOutcomes({"certified", "fault", "certified"})));
  dir.write("r1.telemetry.cbor", "t");
  dir.write("r1.gpu1.telemetry.cbor", "t1");
  EXPECT_EQ(faultTelemetryFiles(run),
            (std::vector<std::string>{dir.path() + "/r1.telemetry.cbor", dir.path() + "/r1.gpu1.telemetry.cbor"}));
  std::string healthy = dir.write("r2.run.cbor", cbor(runWithOutcomes({"certified"})));
  dir.write("r2.telemetry.cbor", "t");
  EXPECT_TRUE(faultTelemetryFiles(healthy).empty());
  EXPECT_TRUE(faultTelemetryFiles(dir.write("r3.json", cbor(runWithOutcomes({"fault"})))).empty());
}

TEST(PostRunUpload, QueuesTheRunAndItsStreamsAndSendsTheRunFirst) {
  Store store;
  test::HttpTestServer server;
  std::string run = store.dir.write("out/20250101T000000Z_x_0001.run.cbor", cbor(runWithOutcomes({"fault"})));
  store.dir.write("out/20250101T000000Z_x_0001.gpu0.telemetry.cbor", "tel0");
  store.dir.write("out/20250101T000000Z_x_0001.telemetry.cbor", std::string(kMaxQueuedTelemetryBytes + 1, 'x'));
  CliOptions options;
  options.upload = server.url();
  testing::internal::CaptureStdout();
  bool kept = postRunUpload(options, run, httpPost);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(kept);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/v1/runs");
  EXPECT_EQ(seen[1].path, "/v1/telemetry");
  EXPECT_EQ(seen[1].body, "tel0");
  EXPECT_NE(out.find("Send the run.cbor to the shared corpus.\n"), std::string::npos);
  EXPECT_NE(out.find("the faulty card's telemetry stream is too large to send -- kept at "), std::string::npos);
  EXPECT_NE(out.find("Upload: sent 2 to " + server.url() + ".\n"), std::string::npos);
  EXPECT_EQ(outboxCount(store.outbox()), 0);
}

TEST(PostRunUpload, OffOrFailingServerKeepsTheReport) {
  Store store;
  std::string run = store.dir.write("r.run.cbor", cbor(runWithOutcomes({"certified"})));
  CliOptions off;
  off.no_upload = off.no_upload_by_flag = true;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(postRunUpload(off, run, httpPost));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Upload: off (--no-upload) -- report kept locally at " + run + "\n");

  test::HttpTestServer server;
  server.setDefault({503, "busy", {}});
  CliOptions on;
  on.upload = server.url();
  testing::internal::CaptureStdout();
  EXPECT_TRUE(postRunUpload(on, run, httpPost));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("NOT SENT: 1 kept in the queue (will retry)."), std::string::npos);
  EXPECT_EQ(outboxCount(store.outbox()), 1);
}

TEST(UploadFiles, EmptyOutboxNonReportAndTheServerChoice) {
  Store store;
  CliOptions options;
  testing::internal::CaptureStdout();
  EXPECT_EQ(uploadFiles(options, "http://127.0.0.1:9", {}, httpPost), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Outbox is empty -- nothing to upload.\n");

  std::string junk = store.dir.write("junk.run.cbor", "not cbor");
  testing::internal::CaptureStderr();
  EXPECT_EQ(uploadFiles(options, "http://127.0.0.1:9", {junk}, httpPost), 3);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "upload: " + junk + " cannot be read as a report (CBOR) -- nothing was sent\n");

  test::HttpTestServer server;
  json sealed = runWithOutcomes({"certified"});
  sealRunDocument(sealed, false);
  std::string run = store.dir.write("a.run.cbor", cbor(sealed));
  options.upload = "http://127.0.0.1:9";  // --server wins over --upload
  testing::internal::CaptureStdout();
  EXPECT_EQ(uploadFiles(options, server.url(), {run}, httpPost), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(UploadFiles, ARecordThatDoesNotVerifyAgainstItsSealIsNeverQueued) {
  Store store;
  test::HttpTestServer server;
  json changed = runWithOutcomes({"certified"});
  sealRunDocument(changed, false);
  changed["run"]["verdict"] = "Pass";
  const json unsealed = runWithOutcomes({"certified"});
  for (const std::string& file : {store.dir.write("changed.run.cbor", cbor(changed)),
                                  store.dir.write("unsealed.run.cbor", cbor(unsealed))}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(uploadFiles(CliOptions{}, server.url(), {file}, httpPost), 3) << file;
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "upload: " + file +
                  " does not verify against its seal (changed after it was written, or never sealed) -- nothing was "
                  "sent\n");
  }
  EXPECT_EQ(outboxCount(store.outbox()), 0);
  EXPECT_TRUE(server.requests().empty());
}

TEST(PostRunUpload, APlainHttpRemoteServerGetsTheUploadWithoutTheTokenAndAWarning) {
  Store store;
  fs::create_directories(store.dir.path() + "/store");
  ASSERT_TRUE(writeToken(store.dir.path() + "/store", "secret-token").ok());
  std::string run = store.dir.write("r.run.cbor", cbor(runWithOutcomes({"certified"})));
  HttpHeaders sent;
  HttpPoster poster = [&](const std::string&, const std::string&, const HttpHeaders& h, const std::string&) {
    sent = h;
    return Result<HttpResponse>(HttpResponse{200, "{\"report_hash\":\"h\"}"});
  };
  CliOptions options;
  options.upload = "http://results.example";
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(postRunUpload(options, run, poster));
  std::string err = testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(err,
            "warning: http://results.example is a plain-http server on another machine: the upload goes without the "
            "access token\n");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, "X-XK-Contributor");
  EXPECT_EQ(err.find("secret-token"), std::string::npos);
}

}  // namespace
}  // namespace xk::run_upload_test
