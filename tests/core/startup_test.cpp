// The program as a user runs it: global options, refusals and their order, language files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/build_facts.h"

#include <string>

#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace xk::startup_test {
namespace {

using test::runProgram;

// A fresh store and resource folder, and no inherited vendor or language choice.
class Program : public testing::Test {
 protected:
  test::ProgramRun run(const std::vector<std::string>& args,
                       std::map<std::string, std::optional<std::string>> env = {}) {
    env.emplace("XK_DATA_DIR", m_store.path());
    env.emplace("XK_RESOURCE_DIR", m_resources.path());
    env.emplace("XK_VENDOR", std::nullopt);
    env.emplace("XK_LANG", std::nullopt);
    env.emplace("LC_ALL", std::nullopt);
    env.emplace("LC_MESSAGES", std::nullopt);
    env.emplace("LANG", "C");
    env.emplace("DISPLAY", std::nullopt);
    return runProgram(args, env);
  }
  test::TempDir m_store, m_resources;
};

TEST_F(Program, RefusalsAreOneLineWithExit3) {
  const char* kNoNvml = "error: NVML library (libnvidia-ml.so.1) not found; is the NVIDIA driver installed?\n";
  struct Case {
    std::vector<std::string> args;
    const char* vendor_env;
    const char* err;
  } cases[] = {
      {{"bandwidth", "extra"}, nullptr,
       "bandwidth: unknown option, or an option without its value: extra. Nothing was run.\n"},
      {{"--lang"}, nullptr, "--lang needs a value. Nothing was run.\n"},
      {{"burnin", "--upload", "--yes"}, nullptr, "--upload needs a value. Nothing was run.\n"},
      {{"--upload", "http://127.0.0.1:9", "burnin"}, nullptr,
       "--upload does not apply to `quenvale burnin`. Nothing was run.\n"},
      {{"--telemetry", "t.cbor", "upload"}, nullptr, "--telemetry does not apply to `quenvale upload`. Nothing was run.\n"},
      {{"--help"}, "intel", "unknown vendor: intel (use amd or nvidia)\n"},
      {{"--vendor", "apple", "discover"}, nullptr, "unknown vendor: apple (use amd or nvidia)\n"},
      // The vendor is checked before a missing value, and a missing value before the command.
      {{"--vendor", "intel", "bandwidth", "x", "--lang"}, nullptr, "unknown vendor: intel (use amd or nvidia)\n"},
      {{"bandwidth", "x", "--json"}, nullptr, "--json needs a value. Nothing was run.\n"},
      {{"gfx", "--gfx-scene", "Knot"}, nullptr,
       "unknown gfx scene: Knot (electrons, triangle, knot, stream, raymarch, ember)\n"},
      {{"vram", "--retention", "5m"}, nullptr,
       "vram: --retention must be a whole number from 0 to 2147483647, not \"5m\". Nothing was run.\n"},
      // An unknown option in the command's place is one line, before the options are held to the command.
      {{"--bogus", "discover"}, nullptr,
       "unknown option: --bogus (not a global option; quenvale --help lists them). Nothing was run.\n"},
      {{"--upload", "http://127.0.0.1:9", "--bogus"}, nullptr,
       "unknown option: --bogus (not a global option; quenvale --help lists them). Nothing was run.\n"},
      // Without a card burnin falls back to the NVIDIA enumeration ("Nv" keeps NVIDIA on), whose error is one line.
      {{"--telemetry", "t.cbor", "burnin", "--nvidia"}, nullptr, kNoNvml},
      {{"--json", "out.json", "burnin"}, "Nv", kNoNvml},
#ifdef XK_HAVE_GUI
      {{}, nullptr,
       "error: no display available -- the GUI needs a desktop session; use `quenvale collect` for headless runs.\n"},
#else
      {{}, nullptr, "error: gui is not available in this build\n"},
#endif
  };
  for (const auto& c : cases) {
    std::map<std::string, std::optional<std::string>> env;
    if (c.vendor_env) env["XK_VENDOR"] = c.vendor_env;
    env["XK_SIM_GPUS"] = std::nullopt;
    test::ProgramRun r = run(c.args, env);
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(Program, HelpVersionAndUnknownCommand) {
  test::ProgramRun help = run({"help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.out.rfind("quenvale\nusage:\n  quenvale discover [--mock|--mock-amd]", 0), 0u);
  // Every command has its entry, gfx, didt, cat, score and qr included.
  EXPECT_EQ(std::count(help.out.begin(), help.out.end(), '\n'), 121);
  EXPECT_EQ(run({"-h"}).out, help.out);

  test::ProgramRun unknown = run({"Help"});
  EXPECT_EQ(unknown.exit_code, 3);
  EXPECT_EQ(unknown.err, "unknown command: Help\n");
  EXPECT_EQ(unknown.out, help.out);

  test::ProgramRun version = run({"--lang", "en", "version", "--no-upload"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_THAT(version.out,
              testing::MatchesRegex("quenvale 0\\.9\\.197\n  commit   [0-9a-f]+(-dirty)?\n"
                                    "  built    [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}Z\n"
                                    "  schema   run\\.json 1\\.66\n  archs    [^\n]+\n  amd      [^\n]+\n"));
  // The AMD line lists the targets of the embedded code objects, or says there are none.
  const std::string amd = *hipArchitectures() ? std::string(hipArchitectures())
                                              : "none (built without a HIP compiler: no AMD device code)";
  EXPECT_NE(version.out.find("\n  amd      " + amd + "\n"), std::string::npos) << version.out;
  EXPECT_EQ(run({"-V"}).out, version.out);
}

TEST_F(Program, LanguageFileReplacesEnglishTexts) {
  m_resources.write("i18n/xx.json",
                    R"({"cli.option.refused": "%s: option inconnue : %s. Rien n'a été lancé.",
                        "cli.option.no_value": "%s a besoin d'une valeur (%d)."})");
  test::ProgramRun refused = run({"--lang", "xx", "bandwidth", "extra"});
  EXPECT_EQ(refused.exit_code, 3);
  EXPECT_EQ(refused.err, "bandwidth: option inconnue : extra. Rien n'a été lancé.\n");

  test::ProgramRun by_env = run({"bandwidth", "extra"}, {{"XK_LANG", "xx"}});
  EXPECT_EQ(by_env.err, refused.err);

  // A translated format with other conversions than the English text is not taken.
  EXPECT_EQ(run({"--lang", "xx", "--json"}).err, "--json needs a value. Nothing was run.\n");

  test::ProgramRun escaped = run({"--lang", "../xx", "bandwidth", "extra"});
  EXPECT_EQ(escaped.err,
            "warning: language code '../xx' is not a plain code (letters, digits, '-' and '_', at most 16) -- using "
            "English\nbandwidth: unknown option, or an option without its value: extra. Nothing was run.\n");
}

TEST_F(Program, CodeWithoutTableSaysSoOnceAndUsesEnglish) {
  const std::string english = "bandwidth: unknown option, or an option without its value: extra. Nothing was run.\n";
  const std::string no_table = "warning: no language table for 'yy' (i18n/yy.json) -- using English\n";
  EXPECT_EQ(run({"--lang", "yy", "bandwidth", "extra"}).err, no_table + english);
  EXPECT_EQ(run({"bandwidth", "extra"}, {{"XK_LANG", "yy"}}).err, no_table + english);
  // The locale's language is only a default: without its table the program says nothing.
  EXPECT_EQ(run({"bandwidth", "extra"}, {{"LANG", "yy_YY.UTF-8"}}).err, english);
}

}  // namespace
}  // namespace xk::startup_test
