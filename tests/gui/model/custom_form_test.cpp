#include "gui/model/custom_form.h"

#include "core/texts.h"
#include "modules/suite_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace xk::gui::custom_form_test {
namespace {

// A form that saves: one step, a 600 s load with auto blocks and no memory heat.
CustomFormValues validForm() {
  CustomFormValues f;
  f.selftest = true;
  f.underLoad = true;
  f.lengthText = std::string("600");
  f.memHeatText = std::string("0");
  f.pulseText = std::string("30");
  f.streamsText = std::string("1");
  return f;
}

std::string formatted(const char* key, int a) {
  char buffer[256];
  std::snprintf(buffer, sizeof buffer, tr(key), a);
  return buffer;
}

TEST(CustomForm, TheLoadLengthIsAWholeNumberOfAtMost24Hours) {
  struct Case {
    const char* text;
    LoadUnit unit;
    int32_t seconds;  // 0: an error
    const char* error;
  };
  const Case cases[] = {
      {"90", LoadUnit::Minutes, 5400, ""},
      {"24", LoadUnit::Hours, 86400, ""},
      {"25", LoadUnit::Hours, 0, "custom.err.length_max"},
      {"1193047", LoadUnit::Hours, 0, "custom.err.length_max"},  // no 32-bit wrap
      {"", LoadUnit::Seconds, 0, "custom.err.length"},
      {"0", LoadUnit::Seconds, 0, "custom.err.length"},
      {"-5", LoadUnit::Seconds, 0, "custom.err.length"},
      {"1.5", LoadUnit::Minutes, 0, "custom.err.length"},
      {"12345678901", LoadUnit::Seconds, 0, "custom.err.length"},
  };
  for (const Case& c : cases) {
    CustomFormValues f = validForm();
    f.lengthText = c.text;
    f.unit = c.unit;
    RunProfilePlan out;
    out.soak_s_sum = -1;
    const CustomCheckErrors e = validateCustomForm(f, RunProfilePlan{}, &out);
    EXPECT_EQ(e.length, *c.error ? tr(c.error) : "") << c.text;
    EXPECT_EQ(out.soak_s_sum, c.seconds != 0 ? c.seconds : -1) << c.text;  // out untouched on an error
  }
}

TEST(CustomForm, MemoryHeatMustFitInsideTheLoad) {
  struct Case {
    const char* length;
    const char* heat;
    std::string error;
  };
  const Case cases[] = {
      {"300", "300", formatted("custom.err.memheat", 300)},
      {"300", "299", ""},
      {"300", "0", ""},
      {"300", "", formatted("custom.err.memheat", 300)},
      {"x", "abc", tr("custom.err.memheat_whole")},
  };
  for (const Case& c : cases) {
    CustomFormValues f = validForm();
    f.lengthText = c.length;
    f.memHeatText = c.heat;
    RunProfilePlan out;
    EXPECT_EQ(validateCustomForm(f, RunProfilePlan{}, &out).memheat, c.error) << c.length << "/" << c.heat;
  }
  CustomFormValues heated = validForm();
  heated.memHeatText = "120";
  RunProfilePlan out;
  ASSERT_FALSE(validateCustomForm(heated, RunProfilePlan{}, &out).any());
  EXPECT_EQ(out.memory_window_s, 120);
}

TEST(CustomForm, MemoryOnlyLoadsTheMemoryAlone) {
  CustomFormValues f = validForm();
  f.memoryOnly = true;
  f.memHeatText = "not checked";
  f.blockGemm = f.blockCompute = f.maxPower = true;
  RunProfilePlan out;
  ASSERT_FALSE(validateCustomForm(f, RunProfilePlan{}, &out).any());
  EXPECT_EQ(out.load_hbm, 1);
  for (uint8_t flag : {out.load_auto, out.load_gemm, out.load_compute, out.load_tensor, out.load_tensor_fp8,
                       out.load_fp64, out.load_copy, out.load_raytrace, out.run_gfx, out.load_mma, out.load_mma_mem,
                       out.max_power, out.adaptive_plateau}) {
    EXPECT_EQ(flag, 0);
  }
  EXPECT_EQ(out.memory_window_s, 0);
  EXPECT_EQ(out.heat_hbm_mlp, 16);
  EXPECT_TRUE(formFromRecipe(out).memoryOnly);
}

TEST(CustomForm, StreamsPulseAndStages) {
  for (const char* streams : {"0", "5", "", "x"}) {
    CustomFormValues f = validForm();
    f.underLoad = false;
    f.streamsText = streams;
    RunProfilePlan out;
    EXPECT_EQ(validateCustomForm(f, RunProfilePlan{}, &out).streams, tr("custom.err.streams")) << streams;
  }
  CustomFormValues none = validForm();
  none.underLoad = false;
  none.selftest = none.silicon = none.vram = none.compute = none.bandwidth = none.sparsity = none.raytrace =
      none.jpeg = false;
  RunProfilePlan out;
  out.pulse_seconds = -7;
  EXPECT_EQ(validateCustomForm(none, RunProfilePlan{}, &out).stages, tr("custom.nostage"));
  EXPECT_EQ(out.pulse_seconds, -7);
  none.pulseOn = true;
  none.pulseText = "30";
  EXPECT_FALSE(validateCustomForm(none, RunProfilePlan{}, &out).any());
  EXPECT_EQ(out.pulse_seconds, 30);
  EXPECT_EQ(out.topology, 0);
  EXPECT_EQ(out.nccl, 0);
  none.pulseText = "0";
  EXPECT_EQ(validateCustomForm(none, RunProfilePlan{}, &out).pulse, tr("custom.err.pulse"));
}

// A recipe plans only the steps its form shows ticked: "transfer speed" alone is the bandwidth step
// alone, whatever the recipe it replaced ran besides, and the "(cold and warm)" steps run both their
// passes without "compute speed" ticked.
TEST(CustomForm, TheRecipeRunsOnlyWhatIsTicked) {
  CustomFormValues f = validForm();
  f.selftest = false;
  f.bandwidth = true;
  f.underLoad = false;
  RunProfilePlan out;
  ASSERT_FALSE(validateCustomForm(f, RunProfilePlan{}, &out).any());
  std::vector<std::string> planned;
  for (const SuiteStep& step : suiteModulesFor(out)) planned.push_back(step.name);
  EXPECT_EQ(planned, std::vector<std::string>{"bandwidth"});

  f.vram = f.selftest = true;
  f.underLoad = true;
  ASSERT_FALSE(validateCustomForm(f, RunProfilePlan{}, &out).any());
  planned.clear();
  for (const SuiteStep& step : suiteModulesFor(out)) planned.push_back(step.name);
  EXPECT_EQ(planned,
            (std::vector<std::string>{"bandwidth", "sm-check-cold", "vram-cold", "burnin", "sm-check", "vram"}));

  f.compute = true;  // "compute speed and matrix maths": the peak-rate step and the matrix check
  ASSERT_FALSE(validateCustomForm(f, RunProfilePlan{}, &out).any());
  planned.clear();
  for (const SuiteStep& step : suiteModulesFor(out)) planned.push_back(step.name);
  EXPECT_EQ(planned, (std::vector<std::string>{"bandwidth", "sm-check-cold", "vram-cold", "perf", "burnin", "sm-check",
                                               "vram", "gemm"}));
}

TEST(CustomForm, ASavedRecipeOpensWithItsValuesAndDefaultsForWhatIsOff) {
  RunProfilePlan saved;
  saved.gemm_compute = 7;
  const CustomFormValues f = formFromRecipe(saved);
  EXPECT_FALSE(f.underLoad);
  EXPECT_EQ(f.lengthText, "210");
  EXPECT_FALSE(f.pulseOn);
  EXPECT_EQ(f.pulseText, "30");
  EXPECT_EQ(f.gemmPrecision, 0);  // out of range shows TF32
  saved.soak_s_sum = 900;
  saved.pulse_seconds = 45;
  EXPECT_EQ(formFromRecipe(saved).lengthText, "900");
  EXPECT_EQ(formFromRecipe(saved).pulseText, "45");
}

TEST(CustomForm, TheSplitTextTellsHowTheLoadIsDivided) {
  struct Case {
    const char* length;
    const char* heat;
    std::string text;
  };
  char two[256];
  std::snprintf(two, sizeof two, tr("custom.split.two"), 120, 480);
  char dropped[256];
  std::snprintf(dropped, sizeof dropped, tr("custom.split.dropped"), 20, 60);
  const Case cases[] = {
      {"600", "120", two}, {"600", "10", dropped}, {"100", "50", dropped},
      {"600", "0", tr("custom.split.one")}, {"abc", "0", tr("custom.split.wait")},
  };
  for (const Case& c : cases) {
    CustomFormValues f = validForm();
    f.blockAuto = true;
    f.lengthText = c.length;
    f.memHeatText = c.heat;
    EXPECT_EQ(loadSplitText(f), c.text) << c.length << "/" << c.heat;
  }
  CustomFormValues off = validForm();
  off.underLoad = false;
  EXPECT_EQ(loadSplitText(off), "");
  CustomFormValues memory = validForm();
  memory.memoryOnly = true;
  EXPECT_EQ(loadSplitText(memory), tr("custom.split.memory_only"));
}

}  // namespace
}  // namespace xk::gui::custom_form_test
