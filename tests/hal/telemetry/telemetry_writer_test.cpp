/*
 * Writes telemetry streams to real files through TelemetryWriter and checks what lands on disk by
 * decoding the bytes with a separate CBOR sequence reader. Tests that read a stream back keep the
 * writer in an inner block, so it is destroyed before the file is decoded. The records of one
 * stream share a single seq counter, whether header, sample or mark, and most checks lean on it to
 * prove order and gaps. The later tests cover an empty path, several threads on one writer, and
 * writes that fail wholly or part way.
 */
#include "hal/telemetry/telemetry_writer.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/cbor_sequence.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/scratch_dir.h"

namespace xk::telemetry_writer_test {
namespace {

using nlohmann::json;

// Decodes a file of the scratch folder as a CBOR sequence with the independent decoder; the
// decoder itself must run cleanly.
json decodeSequence(const test::ScratchDir& dir, const std::string& name) {
  // Each decoded item holds the record under "rec" and its key names under "keys", so a test can
  // check values and the exact key set separately.
  json items = test::decodeCborSequence(dir.file(name));
  EXPECT_FALSE(items.is_discarded()) << dir.file(name);
  return items;
}

// The four fields cover one availability each and the ways a key drops out: not_stated omits both
// availability and note, an empty note (util_pct) omits the note, and an empty unit (iteration)
// omits the unit.
TelemetryHeader fullHeader() {
  TelemetryHeader h;
  h.vendor = "nvidia";
  h.stage = "stress";
  h.module = "burnin";
  h.cadence_ms = 200;
  h.fields = {{"power_w", "W", FieldAvailability::not_stated, "ignored without availability"},
              {"fan_rpm", "rpm", FieldAvailability::not_supported, "no GPU in this box reports it"},
              {"util_pct", "pct", FieldAvailability::not_collected, ""},
              {"iteration", "", FieldAvailability::collected, "counted"}};
  return h;
}

TEST(TelemetryWriter, StreamDecodesAsSequenceWithHeaderFirst) {
  test::ScratchDir dir;
  // Taken before the writer exists, so the header's t0_unix_ms can be bounded from below without a
  // fixed clock.
  const int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count();
  {
    TelemetryWriter w(dir.file("a.telemetry.cbor"), "20261215T043000Z-run-3fa0");
    ASSERT_TRUE(w.isOpen());
    w.writeHeader(fullHeader());
    SampleValues values;
    setSampleField(values, "power_w", true, 1.5);
    setSampleField(values, "temp_c", true, 0.1);
    // A reading flagged false is left out whatever its number: 1200 must not show up among the
    // sample's keys below.
    setSampleField(values, "fan_rpm", false, 1200);
    w.writeSample(1, 0.25, values);
    w.writeMark("window_open", "w1", 0);
    // An empty name and a GPU index of -1 mean "not given", so this mark carries neither key.
    w.writeMark("stop_injected", "", -1);
    // A sample without values is still a record and takes a number: as the fifth record it gets
    // seq 4.
    w.writeSample(0, 0.5, {});
    EXPECT_EQ(w.failedRecords(), 0u);
    EXPECT_EQ(w.failureText(), "");
  }
  const json items = decodeSequence(dir, "a.telemetry.cbor");
  ASSERT_TRUE(items.is_array());
  ASSERT_EQ(items.size(), 5u);

  const json& header = items[0]["rec"];
  // The key lists are compared as whole arrays, so an unexpected extra key fails as surely as a
  // missing one.
  EXPECT_EQ(items[0]["keys"], json({"cadence_ms", "fields", "module", "rec", "run_id", "seq", "stage",
                                    "t0_unix_ms", "v", "vendor"}));
  EXPECT_EQ(header["rec"], "header");
  EXPECT_EQ(header["v"], 2);
  EXPECT_EQ(header["seq"], 0);
  EXPECT_EQ(header["run_id"], "20261215T043000Z-run-3fa0");
  EXPECT_EQ(header["vendor"], "nvidia");
  EXPECT_EQ(header["stage"], "stress");
  EXPECT_EQ(header["module"], "burnin");
  EXPECT_EQ(header["cadence_ms"], 200.0);
  EXPECT_GE(header["t0_unix_ms"].get<int64_t>(), before);
  EXPECT_EQ(header["fields"], json::parse(R"([
      {"name": "power_w", "unit": "W"},
      {"name": "fan_rpm", "unit": "rpm", "availability": "not_supported", "note": "no GPU in this box reports it"},
      {"name": "util_pct", "unit": "pct", "availability": "not_collected"},
      {"name": "iteration", "availability": "collected", "note": "counted"}])"));

  EXPECT_EQ(items[1]["keys"], json({"gpu_index", "power_w", "rec", "seq", "t_seconds", "temp_c"}));
  EXPECT_EQ(items[1]["rec"], json::parse(
      R"({"rec": "sample", "gpu_index": 1, "t_seconds": 0.25, "power_w": 1.5, "temp_c": 0.1, "seq": 1})"));

  const json& mark = items[2]["rec"];
  EXPECT_EQ(items[2]["keys"], json({"gpu_index", "kind", "name", "rec", "seq", "t_unix_ms"}));
  EXPECT_EQ(mark["kind"], "window_open");
  EXPECT_EQ(mark["name"], "w1");
  EXPECT_EQ(mark["gpu_index"], 0);
  EXPECT_GE(mark["t_unix_ms"].get<int64_t>(), header["t0_unix_ms"].get<int64_t>());
  EXPECT_EQ(items[3]["keys"], json({"kind", "rec", "seq", "t_unix_ms"}));
  EXPECT_EQ(items[4]["keys"], json({"gpu_index", "rec", "seq", "t_seconds"}));
  EXPECT_EQ(items[4]["rec"]["seq"], 4);

  // A value a float holds exactly is stored in single precision, others in double precision.
  const std::string bytes = dir.read("a.telemetry.cbor");
  // The explicit length matters: built from the literal alone, the string would end at the first
  // zero byte and match on three bytes instead of five.
  EXPECT_NE(bytes.find(std::string("\xfa\x3f\xc0\x00\x00", 5)), std::string::npos);  // 1.5
  EXPECT_NE(bytes.find(std::string("\xfb\x3f\xb9\x99\x99\x99\x99\x99\x9a", 9)), std::string::npos);  // 0.1
}

TEST(TelemetryWriter, SparseHeaderLeavesOptionalKeysOut) {
  test::ScratchDir dir;
  {
    // An empty run id and a default header leave out run_id, vendor, stage, module and cadence_ms,
    // while fields stays as an empty array.
    TelemetryWriter w(dir.file("s.telemetry.cbor"), "");
    w.writeHeader(TelemetryHeader{});
  }
  const json items = decodeSequence(dir, "s.telemetry.cbor");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["keys"], json({"fields", "rec", "seq", "t0_unix_ms", "v"}));
  EXPECT_EQ(items[0]["rec"]["fields"], json::array());
}

TEST(TelemetryWriter, SampleFieldsNeverShadowRecordKeysOrCarryNonFiniteValues) {
  SampleValues values;
  // The flag is true here, so it is the value itself that keeps NaN and infinity out of the map.
  setSampleField(values, "power_w", true, std::nan(""));
  setSampleField(values, "temp_c", true, INFINITY);
  setSampleField(values, "sm_mhz", true, 1830);
  EXPECT_EQ(values, (SampleValues{{"sm_mhz", 1830}}));

  test::ScratchDir dir;
  {
    TelemetryWriter w(dir.file("k.telemetry.cbor"), "");
    // This map bypasses setSampleField, so writeSample has to filter by itself. The record keeps
    // its own GPU index 2 and seq 0 instead of 5 and 99, and the NaN entry vanishes.
    w.writeSample(2, 1.0, {{"rec", 7}, {"seq", 99}, {"gpu_index", 5}, {"bad", NAN}});
  }
  const json items = decodeSequence(dir, "k.telemetry.cbor");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["rec"], json::parse(R"({"rec": "sample", "gpu_index": 2, "t_seconds": 1.0, "seq": 0})"));
}

TEST(TelemetryWriter, EmptyPathWritesNothing) {
  test::ScratchDir dir;
  {
    // An empty path turns the stream off: the writer is not open, yet calls stay allowed and the
    // dropped records do not count as failed.
    TelemetryWriter w("", "run");
    EXPECT_FALSE(w.isOpen());
    w.writeHeader(fullHeader());
    w.writeMark("window_open", "w", 0);
    w.writeSample(0, 0, {{"power_w", 100}});
    EXPECT_EQ(w.failedRecords(), 0u);
  }
  EXPECT_TRUE(dir.entries().empty());
}

TEST(TelemetryWriter, ConcurrentWritersKeepSeqGapless) {
  test::ScratchDir dir;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 50;
  {
    TelemetryWriter w(dir.file("c.telemetry.cbor"), "run");
    // Written before any thread starts, so the header is sure to take seq 0.
    w.writeHeader(fullHeader());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&w, t] {
        for (int i = 0; i < kPerThread; ++i) {
          if (i % 10 == 0) w.writeMark("tick", "", t);
          w.writeSample(t, i * 0.2, {{"power_w", 100.0 + i}});
        }
      });
    }
    // The threads hold a reference to the writer, so they must finish before the block destroys
    // it.
    for (std::thread& th : threads) th.join();
  }
  const json items = decodeSequence(dir, "c.telemetry.cbor");
  // Each thread writes 50 samples and 5 marks (at i = 0, 10, 20, 30, 40), so 4 threads give 220
  // records and the header makes 221.
  ASSERT_EQ(items.size(), 1u + kThreads * (kPerThread + kPerThread / 10));
  EXPECT_EQ(items[0]["rec"]["rec"], "header");
  // Position in the file must equal seq, so taking a number and writing the record have to happen
  // as one step. Otherwise a thread could take a lower number and still land after a higher one.
  for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(items[i]["rec"]["seq"], i);
}

TEST(TelemetryWriter, FailedWritesAreCountedAndReportedOnce) {
  testing::internal::CaptureStderr();
  {
    // On Linux this device opens normally and then refuses every write for lack of space, so the
    // failures come from the records and not from opening.
    TelemetryWriter w("/dev/full", "run");
    ASSERT_TRUE(w.isOpen());
    w.writeHeader(fullHeader());
    w.writeSample(0, 0.1, {{"power_w", 100}});
    w.writeMark("window_open", "w", 0);
    EXPECT_EQ(w.failedRecords(), 3u);
    EXPECT_EQ(w.failureText(),
              "telemetry stream /dev/full: 3 of 3 record(s) could not be written (No space left on device)");
  }
  // Read after the writer is gone and compared as a whole, so a second warning, even one printed
  // on destruction, would fail the test.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "warning: telemetry stream /dev/full: 3 of 3 record(s) could not be written (No space left on device)\n");
}

TEST(TelemetryWriter, TornRecordIsCutSoLaterRecordsStillDecode) {
  test::ScratchDir dir;
  testing::internal::CaptureStderr();
  {
    TelemetryWriter w(dir.file("t.telemetry.cbor"), "run");
    w.writeHeader(TelemetryHeader{});
    // The size is read while the writer is still open, which relies on each record reaching the
    // file by the time its call returns.
    const uintmax_t header_size = std::filesystem::file_size(dir.file("t.telemetry.cbor"));
    {
      // Room for a few bytes more than the header: the next sample is torn part way.
      test::FileSizeLimit small(header_size + 8);
      ASSERT_TRUE(small.set());
      // Eight bytes cannot hold this sample: the key "power_w" alone takes eight in CBOR, one for
      // its head and seven for its letters.
      w.writeSample(0, 0.5, {{"power_w", 123.25}, {"temp_c", 64.5}});
    }
    // The partial bytes must be gone again. A CBOR sequence has no separators, so a reader would
    // take the next record for the rest of the torn one.
    EXPECT_EQ(std::filesystem::file_size(dir.file("t.telemetry.cbor")), header_size);
    w.writeSample(1, 0.75, {{"power_w", 99}});
    EXPECT_EQ(w.failedRecords(), 1u);
  }
  const std::string warning = testing::internal::GetCapturedStderr();
  // The total of 3 counts the header, the lost sample and the one that followed.
  EXPECT_NE(warning.find("1 of 3 record(s) could not be written"), std::string::npos) << warning;

  const json items = decodeSequence(dir, "t.telemetry.cbor");
  ASSERT_EQ(items.size(), 2u) << items.dump();
  EXPECT_EQ(items[0]["rec"]["rec"], "header");
  // The lost record's number stays unused, so a reader sees where the gap is.
  EXPECT_EQ(items[1]["rec"], json::parse(
      R"({"rec": "sample", "gpu_index": 1, "t_seconds": 0.75, "power_w": 99.0, "seq": 2})"));
}

}  // namespace
}  // namespace xk::telemetry_writer_test
