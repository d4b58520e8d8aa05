// The VRAM step on a dense card and on a card of the same description that keeps its memory as
// pattern ranges: the range twins of the sweep's kernels must give the very metrics, evidence and
// verdict that the kernels' bodies give over dense memory.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/bounded_json.h"
#include "modules/memory/vram_kernels.h"
#include "modules/memory/vram_passes.h"
#include "modules/memory/vram_range_twins.h"
#include "records/cbor_document.h"
#include "tests/support/sim_timed_card.h"
#include "tests/support/losing_pattern_memory.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace xk::vram_ranges_test {
namespace {

using nlohmann::json;

// Metrics that measure time (soak and static-read lengths, passes within a time, fill rates):
// they follow the host's pace, not the memory's contents.
const std::set<std::string> kTimed = {"vram_soak_s",
                                      "vram_soak_iterations_count",
                                      "vram_soak_errors_per_min",
                                      "vram_static_s",
                                      "vram_static_passes_count",
                                      "vram_static_read_gbps_mean",
                                      "vram_residency_card_fill_gbps_best_of",
                                      "vram_residency_host_fill_gbps_best_of"};

// The step's record of the card with its timed metrics left out.
json vramStep(const std::string& card, const std::map<std::string, std::optional<std::string>>& extra_env,
              const std::vector<std::string>& options, test::ProgramRun* run) {
  test::TempDir dir;
  const std::string machine = dir.write("machine.json", R"({"cards": [)" + card + "]}");
  std::map<std::string, std::optional<std::string>> env = {{"XK_SIM_GPUS", machine},
                                                           {"XK_DATA_DIR", dir.path() + "/store"},
                                                           {"XK_VRAM_INJECT", std::nullopt},
                                                           {"XK_VRAM_INJECT_ALIAS", std::nullopt}};
  for (const auto& [k, v] : extra_env) env[k] = v;
  std::vector<std::string> args = {"--yes", "--no-upload", "--json", dir.path() + "/v.cbor", "vram"};
  args.insert(args.end(), options.begin(), options.end());
  *run = test::runProgram(args, env, dir.path());
  json doc = parseJsonBounded(loadRunJson(dir.path() + "/v.cbor"));
  if (!doc.is_object()) return json();
  json step = doc["modules"][0]["per_gpu"][0];
  for (const std::string& name : kTimed) step["metrics"].erase(name);
  // The runner's readings around the step (host load, temperatures) are not the sweep's.
  for (auto it = step["metrics"].begin(); it != step["metrics"].end();) {
    it = it.key().rfind("step_", 0) == 0 ? step["metrics"].erase(it) : std::next(it);
  }
  for (json& m : step["mismatches"]) m.erase("t_s");  // seconds into the step
  return step;
}

// Cards of 128 and 256 MiB (the smallest a sweep claims; larger ones only take the dense card
// longer); the faults of a card lie within one 64 KiB tile of the claim (which starts 1 KiB
// into memory), which one block of the sweep's grid and one thread of the march walk, so the dense
// card reports its wrong words in one order too.
TEST(VramRanges, DenseAndRangeCardsGiveTheSameStep) {
  const std::string stuck_flip_decay = R"(, "faults": [
      {"kind": "stuck_bit", "address": 1049608, "bit": 2, "value": 1},
      {"kind": "flip_bit", "address": 1053712, "bit": 6, "every": 3},
      {"kind": "decay", "address": 1057824, "bit": 1, "after_s": 1}])";
  const struct Case {
    const char* name;
    uint64_t mib;
    std::string faults;
    std::map<std::string, std::optional<std::string>> env;
    std::vector<std::string> options;
    int exit_code;
  } cases[] = {
      {"a clean card", 128, "", {}, {"--retention", "2"}, 0},
      {"stuck, flipping and decaying cells", 256, stuck_flip_decay, {}, {"--retention", "2"}, 2},
      {"the word injector", 128, "", {{"XK_VRAM_INJECT", "0x800000:ff0000"}}, {}, 2},
      {"the alias injector", 128, "", {{"XK_VRAM_INJECT_ALIAS", "0:800000"}}, {}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string head = R"({"vendor": "nvidia", "vram_bytes": )" + std::to_string(c.mib << 20);
    test::ProgramRun dense_run, range_run;
    const json dense = vramStep(head + c.faults + "}", c.env, c.options, &dense_run);
    const json ranges = vramStep(head + R"(, "memory": "ranges")" + c.faults + "}", c.env, c.options, &range_run);
    EXPECT_EQ(dense_run.exit_code, c.exit_code) << dense_run.err;
    EXPECT_EQ(range_run.exit_code, c.exit_code) << range_run.err;
    ASSERT_TRUE(dense.is_object()) << dense_run.err;
    EXPECT_EQ(ranges, dense) << "ranges:\n" << ranges.dump(1) << "\ndense:\n" << dense.dump(1);
  }
}

// ---- one verify launch, through a given form of the verify kernel

// What a verify left: the counter and the captured words.
struct VerifyOutcome {
  uint64_t count = 0;
  std::vector<BadWord> bad;
  bool operator==(const VerifyOutcome& o) const {
    if (count != o.count || bad.size() != o.bad.size()) return false;
    for (size_t i = 0; i < bad.size(); ++i) {
      if (bad[i].word != o.bad[i].word || bad[i].got != o.bad[i].got || bad[i].expected != o.bad[i].expected) return false;
    }
    return true;
  }
};

// A 64 MiB chunk filled with zeros over three cells of one tile stuck at 1, then verified.
VerifyOutcome fillAndVerify(bool ranges, const KernelInfo& verify) {
  const auto stuckAtOne = [](uint64_t address, int bit) {
    SimFault f;
    f.kind = SimFaultKind::stuck_bit;
    f.address = address;
    f.bit = bit;
    f.value = 1;
    return f;
  };
  SimCardSpec card = test::simCardOf(Vendor::NVIDIA, 16,
                                     {stuckAtOne(1049600, 1), stuckAtOne(1050632, 4), stuckAtOne(1051648, 7)});
  card.vram_bytes = uint64_t{128} << 20;
  card.memory_ranges = ranges;
  test::SimTimedCard c(card);
  VramSweepDevice dev(*c.rt);
  EXPECT_EQ(dev.mismatch_count.allocate(1), 0);
  EXPECT_EQ(dev.bad_words.allocate(kBadCapture), 0);
  EXPECT_EQ(dev.walk.allocate(2), 0);
  EXPECT_EQ(dev.claim.add(uint64_t{64} << 20, uint64_t{64} << 20), uint64_t{64} << 20);
  EXPECT_EQ(c.rt->memset(dev.mismatch_count.get(), 0, 8), 0);
  EXPECT_EQ(launchFill(dev, dev.claim.chunk(0), dev.claim.sizes[0], 0, kVramSolid, 0, 0), 0);
  c.rt->launch(verify, vramSweepShape(),
               VramVerifyArgs{dev.claim.chunk(0), dev.claim.sizes[0], 0, kVramSolid, dev.mismatch_count.get(),
                              dev.bad_words.get(), kBadCapture, 0, dev.walk.get() + 1});
  EXPECT_EQ(c.rt->deviceSynchronize(), 0);
  VerifyOutcome out;
  EXPECT_EQ(c.rt->memcpy(&out.count, dev.mismatch_count.get(), 8, CopyKind::DeviceToHost), 0);
  Result<std::vector<BadWord>> bad = readBadWords(dev);
  EXPECT_TRUE(static_cast<bool>(bad));
  if (bad) out.bad.assign(bad->begin(), bad->begin() + static_cast<ptrdiff_t>(std::min<uint64_t>(out.count, kBadCapture)));
  return out;
}


RangeTwinResult verifyLosingOneWord(PatternMemory& mem, const void* args, const LaunchShape& shape, std::string* what) {
  test::LosesOneWord lossy(mem);
  return vramVerifyRanges(lossy, args, shape, what);
}

TEST(VramRanges, TheVerifyTwinCountsAndCapturesAsTheBody) {
  const VerifyOutcome dense = fillAndVerify(false, kVramVerifyKernel);
  ASSERT_EQ(dense.count, 3u);
  EXPECT_EQ(fillAndVerify(true, kVramVerifyKernel), dense);
  // The same comparison catches a twin that misses one overlay word.
  const KernelInfo lossy = withRanges(kVramVerifyKernel, &verifyLosingOneWord);
  EXPECT_FALSE(fillAndVerify(true, lossy) == dense);
}

}  // namespace
}  // namespace xk::vram_ranges_test
