#include "core/cli_options.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/local_store.h"
#include "tests/support/argv.h"
#include "tests/support/temp_dir.h"

namespace xk::cli_options_test {
namespace {

using test::Argv;

std::vector<std::string> kept(const SplitArgs& s) {
  std::vector<std::string> out;
  for (size_t i = 1; i < s.args.size(); ++i) out.push_back(s.args[i]);
  return out;
}

TEST(SplitGlobalOptions, WherePositionedAndWhatRemains) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> kept;
    std::string json, vendor, lang;
    const char* missing;
  } cases[] = {
      {{"--json", "out.json", "discover"}, {"discover"}, "out.json", "", "", nullptr},
      {{"discover", "--json", "out.json"}, {"discover"}, "out.json", "", "", nullptr},
      {{"history", "spec-1", "--json"}, {"history", "spec-1", "--json"}, "", "", "", nullptr},
      {{"history", "--json"}, {"history", "--json"}, "", "", "", nullptr},
      {{"--json", "history", "spec-1"}, {"spec-1"}, "history", "", "", nullptr},
      {{"--amd", "--vendor", "nvidia", "burnin"}, {"burnin"}, "", "nvidia", "", nullptr},
      {{"--vendor", "nvidia", "--amd", "burnin"}, {"burnin"}, "", "amd", "", nullptr},
      {{"--lang", "ru", "--lang", "pt", "gemm"}, {"gemm"}, "", "", "pt", nullptr},
      {{"--lang"}, {}, "", "", "", "--lang"},
      {{"burnin", "--upload", "--yes"}, {"burnin"}, "", "", "", "--upload"},
      {{"--telemetry", "-y", "burnin"}, {}, "", "", "", "--telemetry"},
      {{"--lang", "--vendor", "amd"}, {}, "", "", "", "--lang"},
  };
  for (const auto& c : cases) {
    Argv a(c.args);
    CliOptions o;
    SplitArgs s = splitGlobalOptions(a.argc(), a.argv(), o);
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(kept(s), c.kept);
    EXPECT_EQ(o.json, c.json);
    EXPECT_EQ(s.vendor, c.vendor);
    EXPECT_EQ(s.lang, c.lang);
    EXPECT_STREQ(s.missing_value, c.missing);
  }
}

TEST(SplitGlobalOptions, FlagsAndProductionImpliesRedact) {
  Argv a({"burnin", "-y", "90", "--no-live-upload", "--no-upload", "--production", "--telemetry", "t.cbor"});
  CliOptions o;
  SplitArgs s = splitGlobalOptions(a.argc(), a.argv(), o);
  EXPECT_EQ(kept(s), (std::vector<std::string>{"burnin", "90"}));
  EXPECT_TRUE(o.yes && o.no_upload && o.production && o.redact);
  EXPECT_FALSE(o.live_upload);
  EXPECT_EQ(o.telemetry, "t.cbor");

  // The walk stops at a missing value, before a later "--production" is read.
  Argv b({"--upload", "--production"});
  CliOptions p;
  splitGlobalOptions(b.argc(), b.argv(), p);
  EXPECT_FALSE(p.production || p.redact);
}

TEST(IntOption, DigitsOnlyWithinInt32) {
  struct Case {
    const char* value;
    bool ok;
    int32_t want;
  } cases[] = {
      {"0", true, 0},     {"2147483647", true, 2147483647}, {"2147483648", false, 0}, {"99999999999", false, 0},
      {"", false, 0},     {"12a", false, 0},               {"-1", false, 0},          {"+1", false, 0},
      {"--x", false, 0},  {"-y", false, 0},
  };
  for (const auto& c : cases) {
    Argv a({"vram", "--retention", c.value});
    int i = 2;
    int32_t out = -7;
    EXPECT_EQ(intOption(a.argc(), a.argv(), i, "--retention", out), c.ok) << c.value;
    EXPECT_EQ(out, c.ok ? c.want : -7) << c.value;
    EXPECT_EQ(i, c.ok ? 3 : 2) << c.value;
  }
  Argv last({"vram", "--retention"});
  int i = 2;
  int32_t out = 0;
  EXPECT_FALSE(intOption(last.argc(), last.argv(), i, "--retention", out));
}

// A bare number of seconds: both ends of its range are taken; a value outside it, a negative
// number and a word are the value refused, a word beginning with "-" is an unknown option.
TEST(SecondsArgument, TakesItsRangeAndNamesTheRest) {
  struct Case {
    const char* arg;
    std::optional<int32_t> taken;
    const char* refused_argument;  // with a value refused: the number of seconds
  } cases[] = {
      {"1", 1, ""},
      {"86400", 86400, ""},
      {"0", std::nullopt, "the number of seconds"},
      {"86401", std::nullopt, "the number of seconds"},
      {"-5", std::nullopt, "the number of seconds"},
      {"1e99", std::nullopt, "the number of seconds"},
      {"", std::nullopt, "the number of seconds"},
      {"--soak", std::nullopt, "--soak"},
      {"-x", std::nullopt, "-x"},
  };
  for (const Case& c : cases) {
    int32_t out = -7;
    const std::optional<Refusal> refused = secondsArgument(c.arg, 1, 86400, out);
    EXPECT_EQ(out, c.taken.value_or(-7)) << c.arg;
    ASSERT_EQ(refused.has_value(), !c.taken.has_value()) << c.arg;
    if (!refused) continue;
    EXPECT_EQ(refused->argument, c.refused_argument) << c.arg;
    const bool value_refused = std::string(c.refused_argument) == "the number of seconds";
    EXPECT_EQ(refused->value, value_refused ? c.arg : "") << c.arg;
    EXPECT_EQ(refused->allowed, value_refused ? "a whole number from 1 to 86400" : "") << c.arg;
  }
}

TEST(RefuseArgument, OneLineForEachKindOfRefusal) {
  const struct {
    Refusal refusal;
    const char* line;
  } cases[] = {
      {{"--samples", "", "", ""}, "monitor: unknown option, or an option without its value: --samples. Nothing was run.\n"},
      {{"--samples", "-1", "a whole number from 0 to 9", ""},
       "monitor: --samples must be a whole number from 0 to 9, not \"-1\". Nothing was run.\n"},
      {{"--samples", "2", "", "1"}, "monitor: --samples is given twice, \"1\" and \"2\". Nothing was run.\n"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(refuseArgument("monitor", c.refusal), 3);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
  }
}

TEST(OptionNotForCommand, UploadAndTelemetryRules) {
  struct Case {
    const char* command;
    bool upload, telemetry;
    const char* want;
  } cases[] = {
      {"burnin", true, false, "--upload"},   {"burnin", false, true, nullptr},
      {"upload", false, true, "--telemetry"}, {"upload", true, false, nullptr},
      {"", true, true, nullptr},              {"gui", true, true, nullptr},
      {"--no-gui", true, true, nullptr},      {"collect", true, true, nullptr},
      {"diagnose", true, true, "--telemetry"}, {"recover", true, false, nullptr},
      {"gemm", false, false, nullptr},        {"discover", true, true, "--upload"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(optionNotForCommand(c.command, c.upload, c.telemetry), c.want) << c.command;
  }
}

// The commands that keep no run record refuse --json rather than drop it; the others take it.
TEST(OptionNotForCommand, JsonOnlyWhereARecordIsKept) {
  const struct {
    const char* command;
    const char* want;
  } cases[] = {{"gfx", "--json"}, {"didt", "--json"}, {"gemm", nullptr}, {"vram", nullptr}, {"discover", nullptr}};
  for (const auto& c : cases) EXPECT_STREQ(optionNotForCommand(c.command, false, false, true), c.want) << c.command;
}

TEST(RefuseOption, OneLineAndExit3) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(refuseOption("vram", "--retention"), 3);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "vram: unknown option, or an option without its value: --retention. Nothing was run.\n");
}

TEST(ApplySavedNoUpload, SavedSettingAndFlag) {
  test::TempDir dir;
  setenv("XK_DATA_DIR", dir.path().c_str(), 1);
  CliOptions plain;
  applySavedNoUpload(plain);
  EXPECT_FALSE(plain.no_upload);

  ASSERT_TRUE(writeLocalOnly(dir.path(), true).ok());
  CliOptions saved;
  applySavedNoUpload(saved);
  EXPECT_TRUE(saved.no_upload);
  EXPECT_FALSE(saved.no_upload_by_flag);

  CliOptions flagged;
  flagged.no_upload = true;
  applySavedNoUpload(flagged);
  EXPECT_TRUE(flagged.no_upload && flagged.no_upload_by_flag);
}

}  // namespace
}  // namespace xk::cli_options_test
