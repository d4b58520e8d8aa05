// A command line the program cannot take as written, a file it cannot read and a recipe or machine
// description it cannot run as written: each is one line on standard error naming what is wrong and
// what is allowed, exit 3, and nothing runs: no banner or card line, no record, no report, no file.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace xk::command_line_refusals_test {
namespace {

namespace fs = std::filesystem;

// Every path under dir, so that a run that wrote anything (a record, a report, a journal) shows.
std::set<std::string> everythingUnder(const std::string& dir) {
  std::set<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) paths.insert(entry.path().string());
  return paths;
}

std::string replaced(std::string text, const std::string& mark, const std::string& by) {
  for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + by.size())) {
    text.replace(at, mark.size(), by);
  }
  return text;
}

const char* const kLinksNeed = R"(a list of links such as [{"a": 0, "b": 1, "count": 4}])";
const char* const kTwoCards = R"("cards": [{"vendor": "nvidia"}, {"vendor": "nvidia"}])";

struct Case {
  std::vector<std::string> args;
  // The whole of standard error; "{store}" stands for the data directory.
  std::string err;
  // The saved custom recipe, the machine description (XK_SIM_GPUS, else one simulated card), and
  // NO_COLOR, when the case sets them.
  std::optional<std::string> recipe = std::nullopt;
  std::optional<std::string> machine = std::nullopt;
  bool no_color = false;
};

std::string badValue(const std::string& command, const std::string& what, const std::string& range,
                     const std::string& value) {
  return command + ": " + what + " must be a whole number from " + range + ", not \"" + value + "\". Nothing was run.\n";
}

const std::string kSeconds = "the number of seconds";
const std::string kAll = "0 to 2147483647";

TEST(CommandLineRefusals, EachIsOneLineNamingWhatIsWrongAndNothingRuns) {
  const std::string recipe_file = "{store}/gui_custom_suite.json";
  const Case cases[] = {
      // A value that is not what its option takes: the option, the value and the range.
      {{"monitor", "--samples", "-1"}, badValue("monitor", "--samples", kAll, "-1")},
      {{"monitor", "--samples", "-1"}, badValue("monitor", "--samples", kAll, "-1"), {}, {}, /*no_color=*/true},
      {{"monitor", "--samples", "2147483648"}, badValue("monitor", "--samples", kAll, "2147483648")},
      {{"monitor", "--interval", "abc"}, badValue("monitor", "--interval", kAll, "abc")},
      {{"monitor", "--interval", "0.5"}, badValue("monitor", "--interval", kAll, "0.5")},
      {{"vram", "--retention", "x"}, badValue("vram", "--retention", kAll, "x")},
      {{"vram", "--retention", "99999999999999999999"}, badValue("vram", "--retention", kAll, "99999999999999999999")},
      {{"vram", "--vram-soak", "-1"}, badValue("vram", "--vram-soak", kAll, "-1")},
      {{"collect", "--soak", "-1"}, badValue("collect", "--soak", kAll, "-1")},
      {{"collect", "--watchdog-ms", "abc"}, badValue("collect", "--watchdog-ms", kAll, "abc")},
      {{"interconnect", "--buffer-mb", "abc"}, badValue("interconnect", "--buffer-mb", "1 to 2147483647", "abc")},
      {{"interconnect", "--buffer-mb", "0"}, badValue("interconnect", "--buffer-mb", "1 to 2147483647", "0")},
      {{"nccl", "--msg-mb", "0"}, badValue("nccl", "--msg-mb", "1 to 2147483647", "0")},
      {{"nccl", "-5"}, badValue("nccl", kSeconds, kAll, "-5")},
      {{"burnin", "-5"}, badValue("burnin", kSeconds, "1 to 2147483647", "-5")},
      {{"burnin", "abc"}, badValue("burnin", kSeconds, "1 to 2147483647", "abc")},
      {{"burnin", "1e99"}, badValue("burnin", kSeconds, "1 to 2147483647", "1e99")},
      {{"burnin", "0"}, badValue("burnin", kSeconds, "1 to 2147483647", "0")},
      {{"burnin", "2147483648"}, badValue("burnin", kSeconds, "1 to 2147483647", "2147483648")},
      {{"burnin", "--occ", "x"}, badValue("burnin", "--occ", "-2147483647 to 2147483647", "x")},
      {{"burnin", "--probe", "shedd"},
       "burnin: --probe must be one of gfx, shed, off, not \"shedd\". Nothing was run.\n"},
      // What the line would have run instead of what was asked.
      {{"burnin", "10", "20"}, "burnin: the number of seconds is given twice, \"10\" and \"20\". Nothing was run.\n"},
      {{"pdf", "rec.run.cbor", "-o"}, "pdf: unknown option, or an option without its value: -o. Nothing was run.\n"},
      {{"pdf", "rec.run.cbor", "--server"},
       "pdf: unknown option, or an option without its value: --server. Nothing was run.\n"},
      // An unknown option is no command; an option of a command keeps its command's refusal.
      {{"--bogus", "discover"}, "unknown option: --bogus (not a global option; quenvale --help lists them). Nothing was run.\n"},
      {{"-x"}, "unknown option: -x (not a global option; quenvale --help lists them). Nothing was run.\n"},
      {{"burnin", "--bogus"}, "burnin: unknown option, or an option without its value: --bogus. Nothing was run.\n"},
      // A folder where a record stands.
      {{"verify", "adir"}, "verify: cannot read adir: a folder, not a file\n"},
      {{"cat", "adir"}, "cat: cannot read adir: a folder, not a file\n"},
      {{"pdf", "adir"}, "pdf: cannot read adir: a folder, not a file\n"},
      {{"score", "adir"}, "score: cannot read adir: a folder, not a file\n"},
      {{"qr", "adir"}, "qr: cannot read adir: a folder, not a file\n"},
      // A custom recipe that would run something else than it says, or none at all.
      {{"--yes", "collect", "--profile", "custom"},
       "error: the custom recipe " + recipe_file +
           ": unknown knob \"graphics_verify_frames_cuont\" (the nearest known knob is "
           "\"graphics_verify_frames_count\"). Nothing was run.\n",
       R"({"graphics_verify_frames_cuont": 2})"},
      {{"--yes", "collect", "--profile", "custom"},
       "error: the custom recipe " + recipe_file +
           ": unknown knob \"soak_s\" (the nearest known knob is \"soak_s_sum\"). Nothing was run.\n",
       R"({"soak_s": -5})"},
      {{"--yes", "collect", "--profile", "custom"},
       "collect --profile custom: no custom recipe is saved (" + recipe_file +
           "). Save one in the desktop's custom dialog (quenvale gui), or write that file by hand with the knobs "
           "the README lists. Nothing was run.\n"},
      {{"--yes", "collect", "--profile", "custom"},
       "error: the custom recipe " + recipe_file + ": an empty file. Nothing was run.\n", ""},
      {{"--yes", "collect", "--profile", "custom"},
       "error: the custom recipe " + recipe_file + ": not a JSON object. Nothing was run.\n", R"([{"perf": false}])"},
      // A machine description whose member has the wrong type, or that says one thing twice.
      {{"discover"}, "error: XK_SIM_GPUS: links must be " + std::string(kLinksNeed) + "\n", {},
       std::string(R"({"links": "0-1", )") + kTwoCards + "}"},
      {{"discover"}, "error: XK_SIM_GPUS: links must be " + std::string(kLinksNeed) + "\n", {},
       std::string(R"({"links": 4, )") + kTwoCards + "}"},
      {{"discover"}, "error: XK_SIM_GPUS: links must be " + std::string(kLinksNeed) + "\n", {},
       std::string(R"({"links": true, )") + kTwoCards + "}"},
      {{"discover"}, "error: XK_SIM_GPUS: links must be " + std::string(kLinksNeed) + "\n", {},
       std::string(R"({"links": {"a": 0, "b": 1}, )") + kTwoCards + "}"},
      {{"discover"}, "error: XK_SIM_GPUS: a link's count must be a whole number from 1 to 18\n", {},
       std::string(R"({"links": [{"a": 0, "b": 1, "count": "4"}], )") + kTwoCards + "}"},
      {{"discover"}, "error: XK_SIM_GPUS: a link's count must be a whole number from 1 to 18\n", {},
       std::string(R"({"links": [{"a": 0, "b": 1, "count": 19}], )") + kTwoCards + "}"},
      {{"discover"}, "error: XK_SIM_GPUS: a link's b must be a whole number from 0 to 1\n", {},
       std::string(R"({"links": [{"a": 0, "b": 2}], )") + kTwoCards + "}"},
      {{"discover"}, "error: XK_SIM_GPUS: card 0: faults must be a list\n", {},
       R"({"cards": [{"vendor": "nvidia", "faults": {"kind": "hang"}}]})"},
      {{"discover"},
       "error: XK_SIM_GPUS: the machine description: the key \"sm_count\" appears twice in one object\n", {},
       R"({"cards": [{"vendor": "nvidia", "sm_count": 4, "sm_count": 8}]})"},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    const std::string store = dir.path() + "/store";
    fs::create_directory(store);
    fs::create_directory(dir.path() + "/adir");
    dir.write("rec.run.cbor", "not a record");
    if (c.recipe) dir.write("store/gui_custom_suite.json", *c.recipe);
    std::map<std::string, std::optional<std::string>> env = {
        {"XK_DATA_DIR", store}, {"XK_SIM_GPUS", "nvidia:1"}, {"XK_VENDOR", std::nullopt},
        {"NO_COLOR", c.no_color ? std::optional<std::string>("1") : std::nullopt}};
    if (c.machine) env["XK_SIM_GPUS"] = dir.write("machine.json", *c.machine);
    const std::set<std::string> before = everythingUnder(dir.path());

    const test::ProgramRun r = test::runProgram(c.args, env, dir.path());

    std::string line;
    for (const std::string& a : c.args) line += " " + a;
    EXPECT_EQ(r.exit_code, 3) << line;
    EXPECT_EQ(r.err, replaced(c.err, "{store}", store)) << line;
    EXPECT_EQ(r.out, "") << line;  // no banner, no card line
    EXPECT_EQ(everythingUnder(dir.path()), before) << line;  // no record, report or journal
  }
}

// A record the user may not read is named with the system's reason by every reader of records. A
// superuser reads any file, so the program runs as an account of its own.
TEST(CommandLineRefusals, ARecordTheUserMayNotReadIsNamedWithTheSystemsReason) {
  test::TempDir dir;
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  const std::string locked = dir.write("locked.run.cbor", "\xa1\x61\x61\x01");  // {"a": 1}
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  const std::string store = dir.path() + "/store";
  fs::create_directory(store);
  fs::permissions(store, fs::perms::all);
  for (const char* command : {"verify", "cat", "pdf", "score", "qr"}) {
    const test::ProgramRun r =
        test::runProgramUnprivileged({command, "locked.run.cbor"}, {{"XK_DATA_DIR", store}}, dir.path());
    EXPECT_EQ(r.exit_code, 3) << command;
    EXPECT_EQ(r.err, std::string(command) + ": cannot read locked.run.cbor: Permission denied\n");
    EXPECT_EQ(r.out, "") << command;
  }
  EXPECT_EQ(everythingUnder(dir.path()), (std::set<std::string>{locked, store}));
}

}  // namespace
}  // namespace xk::command_line_refusals_test
