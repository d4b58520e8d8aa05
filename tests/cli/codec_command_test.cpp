// The `codec` command on simulated cards: its record, its console report and its exit code.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "core/bounded_json.h"
#include "records/cbor_document.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace xk::codec_command_test {
namespace {

using nlohmann::json;

// Runs the program as a child process on a described machine and holds its exit code, its console
// text and its JSON record against each other. Each test goes through runCodecOn, which gathers
// the finished process and the parsed record in one value, and then through perGpu, which reaches
// the cards' results in that record. The tests cover a passing round trip (exit 0), an injected
// fault (exit 2) and a missing library (exit 3).
struct CodecRun {
  test::ProgramRun run;
  json doc;
};

// `codec` on the machine (a short form, or a JSON description written to a file), with the
// injector set or unset.
CodecRun runCodecOn(const std::string& machine, const char* inject = nullptr) {
  test::TempDir dir;
  // The first character decides: "nvidia:2" goes to XK_SIM_GPUS as it stands, while text opening
  // with a brace is written to a file whose path goes there instead.
  const std::string sim = machine[0] != '{' ? machine : dir.write("machine.json", machine);
  const std::string record = dir.path() + "/c.cbor";
  std::map<std::string, std::optional<std::string>> env = {
      {"XK_DATA_DIR", dir.path() + "/store"}, {"XK_CODEC_INJECT", std::nullopt}, {"XK_SIM_GPUS", sim}};
  // The value is a byte offset, so "0" injects from the first byte on; only a null pointer leaves
  // the injector unset.
  if (inject != nullptr) env["XK_CODEC_INJECT"] = inject;
  CodecRun o;
  o.run = test::runProgram({"--json", record, "codec"}, env);
  o.doc = parseJsonBounded(loadRunJson(record));
  return o;
}

// The reference points into `o`, which must outlive it. A record without exactly one module gives
// a null value of size 0, so a caller's size check fails with the record's dump.
const json& perGpu(const CodecRun& o) {
  static const json kNone;
  if (!o.doc.is_object() || !o.doc["modules"].is_array() || o.doc["modules"].size() != 1) return kNone;
  return o.doc["modules"][0]["per_gpu"];
}

TEST(CodecCommand, BothCardsPassTheRoundTrip) {
  const CodecRun o = runCodecOn("nvidia:2");
  EXPECT_EQ(o.run.exit_code, 0) << o.run.out << o.run.err;
  const json& cards = perGpu(o);
  ASSERT_EQ(cards.size(), 2u) << o.doc.dump();
  for (const json& gpu : cards) {
    EXPECT_EQ(gpu["status"], "Pass") << gpu.dump();
    EXPECT_EQ(gpu["metrics"]["codec_image_pixels_count"], 262144);
    EXPECT_GT(gpu["metrics"]["codec_bytes_sum"].get<double>(), 0);
    EXPECT_LT(gpu["metrics"]["codec_absolute_error_levels_mean"].get<double>(), 8);
  }
  // The size comes from the first card's record, so the console line has to agree with the record
  // whatever the encoder produced.
  const std::string bytes = std::to_string(cards[0]["metrics"]["codec_bytes_sum"].get<int64_t>());
  for (const std::string& line :
       {std::string("  decoder       CUDA-assisted path (no dedicated JPEG engine on this board)\n"),
        "  round-trip    262144 px -> " + bytes + " JPEG bytes -> decoded\n", std::string("  mean abs err  0.45 / level  (tol 8.0)  max 2\n")}) {
    EXPECT_NE(o.run.out.find(line), std::string::npos) << line << o.run.out;
  }
}

TEST(CodecCommand, TheInjectorFailsEveryCardAsASelfTest) {
  const CodecRun o = runCodecOn("nvidia:2", "0");
  EXPECT_EQ(o.run.exit_code, 2) << o.run.out << o.run.err;
  const json& cards = perGpu(o);
  ASSERT_EQ(cards.size(), 2u) << o.doc.dump();
  const std::string evidence =
      "SELF-TEST, FAULT INJECTED DELIBERATELY -- NOT A CARD DEFECT: the decoded image from byte 0 on had its top bit "
      "flipped before the comparison (XK_CODEC_INJECT)";
  for (const json& gpu : cards) {
    EXPECT_EQ(gpu["status"], "Fail");
    // Flipping the top bit moves an 8-bit level by 128 up or down; the codec's own mean error,
    // about 0.45, can shift that mean by less than 1.
    EXPECT_NEAR(gpu["metrics"]["codec_absolute_error_levels_mean"].get<double>(), 128, 1);
    EXPECT_EQ(gpu["metrics"]["codec_injected_flag"], 1);
    EXPECT_EQ(gpu["evidence"], evidence);
  }
  // The note line, wrapped to the console's width with its further lines under its first.
  const size_t note = o.run.out.find("  note          SELF-TEST");
  ASSERT_NE(note, std::string::npos) << o.run.out;
  // The label and its padding take 16 columns, and further lines are indented by as many. The loop
  // joins them with single spaces until a line lacks that indent, so the comparison doesn't depend
  // on where the text wraps.
  std::string joined = o.run.out.substr(note + 16, o.run.out.find('\n', note) - note - 16);
  for (size_t at = o.run.out.find('\n', note); o.run.out.compare(at + 1, 16, std::string(16, ' ')) == 0;
       at = o.run.out.find('\n', at + 1)) {
    joined += " " + o.run.out.substr(at + 17, o.run.out.find('\n', at + 1) - at - 17);
  }
  EXPECT_EQ(joined, evidence) << o.run.out;

  // The image has 262144 pixels of 3 bytes, 786432 in all, so the last valid offset is 786431.
  // This one lies just past it: nothing is flipped, the card passes, and stderr has to say so.
  const CodecRun past = runCodecOn("nvidia:1", "786432");
  EXPECT_EQ(past.run.exit_code, 0) << past.run.out << past.run.err;
  EXPECT_EQ(perGpu(past)[0]["status"], "Pass");
  EXPECT_NE(past.run.err.find("XK_CODEC_INJECT names byte 786432, and the decoded image holds 786432 -- nothing was "
                              "injected, so a clean result below proves nothing about the detector.\n"),
            std::string::npos)
      << past.run.err;
}

// A computer without the library: every card is untested (the exit class of a run that measured
// nothing), and the run ends with its record rather than a load failure.
TEST(CodecCommand, WithoutTheLibraryEveryCardIsInconclusive) {
  const CodecRun o = runCodecOn(R"({"nvjpeg_library": false, "cards": [{"vendor": "nvidia"}, {"vendor": "nvidia"}]})");
  EXPECT_EQ(o.run.exit_code, 3) << o.run.out << o.run.err;
  EXPECT_EQ(o.doc["run"]["verdict"], "Inconclusive");
  EXPECT_NE(o.run.out.find("  error: the nvJPEG library libnvjpeg.so.13 could not be loaded\n"), std::string::npos)
      << o.run.out;
  EXPECT_EQ(o.run.out.find("engine count not reported"), std::string::npos) << o.run.out;
  const json& cards = perGpu(o);
  ASSERT_EQ(cards.size(), 2u) << o.doc.dump() << o.run.err;
  // The status is Inconclusive, not Fail, because nothing was measured; the failure repeats the
  // console's reason on both cards.
  for (const json& gpu : cards) {
    EXPECT_EQ(gpu["status"], "Inconclusive");
    EXPECT_EQ(gpu["failure"]["kind"], "unsupported");
    EXPECT_EQ(gpu["failure"]["context"], "the nvJPEG library libnvjpeg.so.13 could not be loaded");
  }
}

}  // namespace
}  // namespace xk::codec_command_test
