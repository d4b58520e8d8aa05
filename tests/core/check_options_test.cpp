#include "core/check_options.h"

#include <gtest/gtest.h>

#include "tests/support/argv.h"

namespace xk::check_options_test {
namespace {

using test::Argv;

TestConfig burnin(std::vector<std::string> args) {
  args.insert(args.begin(), "burnin");
  Argv a(args);
  return buildBurninConfig(parseBurninOptions(a.argc(), a.argv()));
}

TEST(BurninOptions, ValuesClampsAndLeniency) {
  EXPECT_EQ(burnin({"90"}).soak_seconds, 90);
  EXPECT_EQ(burnin({"-5", "abc"}).soak_seconds, 15);
  EXPECT_EQ(burnin({"--occ", "0"}).heat_blocks_per_sm, 1);
  EXPECT_EQ(burnin({"--occ"}).heat_blocks_per_sm, 8);  // no value: ignored
  EXPECT_EQ(burnin({"--hbm-buf-mb", "10"}).heat_hbm_buf_mb, 64);
  EXPECT_EQ(burnin({"--hbm-buf-mb", "0"}).heat_hbm_buf_mb, 0);
  EXPECT_EQ(burnin({"--hbm-buf-mb", "100"}).heat_hbm_buf_mb, 100);
  EXPECT_EQ(burnin({"--heat-waves", "-3"}).heat_waves, 0);
  EXPECT_EQ(burnin({"--heat-iters", "0", "--refill", "-2"}).heat_iters, 1);
  EXPECT_EQ(burnin({"--tensor-acc", "-2"}).heat_tensor_acc, -2);

  TestConfig c = burnin({"--gemm-prec", "bf16", "--hbm-kernel", "striding", "--hbm-rw", "read", "--probe", "off",
                         "--mma", "on", "--gemm-streams", "3", "--memheat", "40", "--max-power", "120"});
  EXPECT_EQ(c.gemm_compute, 2);
  EXPECT_EQ(c.vram_kernel_code, 1);
  EXPECT_EQ(c.vram_rw_code, 1);
  EXPECT_EQ(c.load_probe, -1);
  EXPECT_EQ(c.mma_select, 1);
  EXPECT_EQ(c.gemm_streams_count, 3);
  EXPECT_EQ(c.memory_window_s, 40);
  EXPECT_TRUE(c.max_power);
  EXPECT_EQ(c.soak_seconds, 120);
  EXPECT_EQ(burnin({"--gemm-prec", "FP16", "--probe", "x"}).gemm_compute, 0);
}

struct Loads {
  bool compute, tensor, fp8, fp64, hbm, copy, rt, gfx, gemm, mma, mma_mem, autopick;
  bool operator==(const Loads&) const = default;
};

Loads loadsOf(const TestConfig& c) {
  return {c.load_compute, c.load_tensor, c.load_tensor_fp8, c.load_fp64, c.load_hbm,     c.load_copy,
          c.load_raytrace, c.load_gfx,   c.load_gemm,       c.load_mma,  c.load_mma_mem, c.load_auto};
}

TEST(ParseLoadBlocks, SwitchesOnlyTheNamedBlocks) {
  struct Case {
    const char* list;
    Loads want;
    bool warns;
  } cases[] = {
      {"gemm,,mma", {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0}, false},
      {"all,gemm", {1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0}, false},
      {"auto", {0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 1}, false},
      {"fp32,fp8,dfma,mem,dma,rt,graphics,mma_mem", {1, 0, 1, 1, 1, 1, 1, 1, 0, 0, 1, 0}, false},
      {"gemmm", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true},
      {"GEMM,tensor", {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true},
  };
  for (const auto& c : cases) {
    TestConfig config;
    testing::internal::CaptureStderr();
    parseLoadBlocks(config, c.list);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(loadsOf(config) == c.want) << c.list;
    EXPECT_EQ(err.find("warning: unknown --load block '") == 0, c.warns) << err;
  }
  TestConfig untouched;
  parseLoadBlocks(untouched, "");
  EXPECT_TRUE(loadsOf(untouched) == loadsOf(TestConfig{}));
}

TEST(VramOptions, AcceptedAndRefused) {
  Argv ok({"vram", "--retention", "30", "--mclk-sweep", "--thermal-locate", "--thermal-level", "3",
           "--thermal-max-c", "85", "--thermal-secs", "60", "--vram-soak", "120", "--vram-static", "45"});
  VramOptions o;
  EXPECT_EQ(parseVramOptions(ok.argc(), ok.argv(), o), std::nullopt);
  TestConfig c;
  applyVramOptions(o, c);
  EXPECT_EQ(c.vram_retention_s, 30);
  EXPECT_TRUE(c.vram_mclk_sweep && c.vram_thermal_locate);
  EXPECT_EQ(c.vram_thermal_level, 3);
  EXPECT_EQ(c.vram_thermal_max_c, 85);
  EXPECT_EQ(c.vram_thermal_secs, 60);
  EXPECT_EQ(c.vram_soak_s, 120);
  EXPECT_EQ(c.vram_static_s, 45);

  // Each value option takes a whole number from 0 to 2147483647: both ends run, one past is named.
  struct Case {
    std::vector<std::string> args;
    std::optional<Refusal> refused;
  } cases[] = {
      {{"vram", "--retention", "0", "--thermal-secs", "2147483647"}, std::nullopt},
      {{"vram", "--retention", "5m"}, Refusal{"--retention", "5m", "a whole number from 0 to 2147483647", ""}},
      {{"vram", "--vram-static", "2147483648"},
       Refusal{"--vram-static", "2147483648", "a whole number from 0 to 2147483647", ""}},
      {{"vram", "--thermal-level", "-1"}, Refusal{"--thermal-level", "-1", "a whole number from 0 to 2147483647", ""}},
      {{"vram", "--retention"}, Refusal{"--retention", "", "", ""}},
      {{"vram", "--retention", "--mclk-sweep"}, Refusal{"--retention", "", "", ""}},
      {{"vram", "7"}, Refusal{"7", "", "", ""}},
  };
  for (const Case& c : cases) {
    Argv a(c.args);
    VramOptions v;
    const std::optional<Refusal> refused = parseVramOptions(a.argc(), a.argv(), v);
    ASSERT_EQ(refused.has_value(), c.refused.has_value()) << c.args[1];
    if (!refused) continue;
    EXPECT_EQ(refused->argument, c.refused->argument);
    EXPECT_EQ(refused->value, c.refused->value);
    EXPECT_EQ(refused->allowed, c.refused->allowed);
  }
}

struct GfxParse {
  bool ok;
  GfxCommand command;
  std::string err;
};

GfxParse gfx(std::vector<std::string> args) {
  args.insert(args.begin(), "gfx");
  Argv a(args);
  GfxParse p;
  testing::internal::CaptureStderr();
  p.ok = parseGfxOptions(a.argc(), a.argv(), p.command);
  p.err = testing::internal::GetCapturedStderr();
  return p;
}

TEST(GfxOptions, Values) {
  GfxParse p = gfx({"45", "--window", "--gfx-vendor-id", "0x10de", "--width", "1920", "--gfx-quad-px", "9.5",
                    "--gfx-blend", "off", "--gfx-tex", "yes", "--gfx-scene", "raymarch", "--gfx-furmiss",
                    "--gfx-venc", "--gfx-no-telemetry", "--gfx-mem-ftap", "2", "junk"});
  ASSERT_TRUE(p.ok) << p.err;
  const GfxBurnOptions& o = p.command.options;
  EXPECT_EQ(o.budget_s, 45.0);
  EXPECT_TRUE(o.windowed);
  EXPECT_EQ(o.vendor_id, 0x10de);
  EXPECT_EQ(o.width, 1920);
  EXPECT_EQ(o.quad_px, 9.5f);
  EXPECT_FALSE(o.blend);
  EXPECT_TRUE(o.tex);
  EXPECT_EQ(o.scene, 4);
  EXPECT_TRUE(o.furgrid && o.furmiss && !o.furstream);
  EXPECT_EQ(o.mem_ftap, 2);
  EXPECT_TRUE(p.command.video_encode && p.command.no_telemetry);
  EXPECT_EQ(p.command.work_scale, 1.0);
  EXPECT_EQ(gfx({}).command.options.budget_s, 20.0);
  EXPECT_EQ(gfx({"8", "--gfx-work-scale", "0.0002"}).command.work_scale, 0.0002);
}

TEST(GfxOptions, Refusals) {
  struct Case {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{"--gfx-scene", "Knot"}, "unknown gfx scene: Knot (electrons, triangle, knot, stream, raymarch, ember)\n"},
      {{"--width"}, "unknown gfx option: --width\n"},
      {{"--bogus", "3"}, "unknown gfx option: --bogus\n"},
      {{"0"}, ""},
      {{"--gfx-work-scale", "0"}, "gfx: --gfx-work-scale takes a number above 0 and at most 1, not '0'\n"},
      {{"--gfx-work-scale", "1.5"}, "gfx: --gfx-work-scale takes a number above 0 and at most 1, not '1.5'\n"},
      {{"--gfx-work-scale", "1/5000"}, "gfx: --gfx-work-scale takes a number above 0 and at most 1, not '1/5000'\n"},
  };
  for (const auto& c : cases) {
    GfxParse p = gfx(c.args);
    EXPECT_EQ(p.ok, *c.err == '\0');
    EXPECT_EQ(p.err, c.err);
  }
}

}  // namespace
}  // namespace xk::check_options_test
