// The soak's self-test injectors: their grammars, their DISARMED lines and the flip of one word of
// the hot memory region on a simulated card.
#include "modules/soak/soak_injectors.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/sim_nvidia_card.h"

namespace xk::soak_injectors_test {
namespace {

// Checks the injectors' parsers, the texts they leave and one real bit flip in simulated card
// memory. Most tests pass a value straight to a parser and compare the fields and the captured
// stderr, because a value that arms nothing has to say so aloud. The memory injector reads its
// variable itself, so this guard must be in scope before the call. Full texts are compared where
// the wording matters, so a changed message needs a change here too.
class SoakInjectEnv {
 public:
  SoakInjectEnv(const char* name, const char* value) : m_name(name) {
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // Clears the variable instead of restoring it, so each block must set the value it needs.
  ~SoakInjectEnv() { unsetenv(m_name); }

 private:
  const char* m_name;
};

// Builds the whole expected line, with the raw value echoed as given, trailing characters
// included.
std::string disarmedLine(const std::string& value, const std::string& reason) {
  return "XK_SOAK_STOP_INJECT=" + value + " " + reason +
         " -- injector DISARMED. Expected <window>:<from s>:<seconds>[:<every s>][:gemm|hbm], e.g. any:50:20. Nothing "
         "was injected, so a clean result below proves nothing about the watchdog.\n";
}

TEST(SoakStopInject, GrammarArms) {
  const struct {
    const char* value;
    const char* window;
    double from_s, seconds, every_s;
    bool gemm, hbm, others;
  } cases[] = {
      {"any:50:20", "any", 50, 20, 0, true, true, true},
      {"power:10:5:30", "power", 10, 5, 30, true, true, true},
      {"memheat:0:5:gemm", "memheat", 0, 5, 0, true, false, false},
      {"memheat:0:5:hbm  ", "memheat", 0, 5, 0, false, true, false},
      {"hotspot:1.5 :2:10:hbm", "hotspot", 1.5, 2, 10, false, true, false},
  };
  // With no heater suffix the stop covers all three heater groups, and with one it covers that
  // heater alone. A period left out reads as 0, meaning a single stop. Spaces after a field are
  // accepted, as in "1.5 " and "hbm  ".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Each capture has to be read before the next begins, as googletest allows one stderr capture
    // at a time.
    testing::internal::CaptureStderr();
    const SoakStopInject s = parseSoakStopInject(c.value);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(s.window, c.window);
    EXPECT_EQ(s.from_s, c.from_s);
    EXPECT_EQ(s.seconds, c.seconds);
    EXPECT_EQ(s.every_s, c.every_s);
    EXPECT_EQ(s.stop_gemm, c.gemm);
    EXPECT_EQ(s.stop_hbm, c.hbm);
    EXPECT_EQ(s.stop_others, c.others);
  }
  // An unset or empty variable is simply off, so unlike a malformed value it prints nothing.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(parseSoakStopInject(nullptr).armed());
  EXPECT_FALSE(parseSoakStopInject("").armed());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(SoakStopInject, AMalformedValueSaysWhyItIsDisarmed) {
  const struct {
    const char* value;
    const char* reason;
  } cases[] = {
      {"power:10:30:30", "names a stutter with no run between its stops"},
      {"memheat:0:5:HBM", "does not name a heater it can stop"},
      {"memheat:0:5:", "does not name a heater it can stop"},
      {"any:50:20:.5", "does not name a heater it can stop"},
      {"hot:0:5", "does not name a soak window"},
      {"Hotspot:0:5", "does not name a soak window"},
      {"any", "is not a valid spec"},
      {"any:x:5", "is not a valid spec"},
      {"any:5:inf", "is not a valid spec"},
      {"any:5 5:1", "is not a valid spec"},
      {"any:-1:5", "names no stop"},
      {"any:5:0", "names no stop"},
  };
  // Names are case-sensitive, and a last field that is no accepted number, such as ".5", is
  // reported as an unknown heater. A stop of 30 s in every 30 s is refused because the heaters
  // would never run between stops.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    testing::internal::CaptureStderr();
    const SoakStopInject s = parseSoakStopInject(c.value);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), disarmedLine(c.value, c.reason));
    EXPECT_FALSE(s.armed());
    // The start goes back to -1, so numbers already parsed from a refused value cannot leak into a
    // stop time.
    EXPECT_EQ(s.from_s, -1);
  }
}

TEST(SoakStopInject, WindowsAndStopTimes) {
  for (const char* name : {"any", "memheat", "power", "edge_power", "hotspot", "hotfix"}) EXPECT_TRUE(isSoakWindowName(name));
  // The match is on the whole name, so a prefix such as "hot" or a trailing space does not count.
  for (const char* name : {"Hotspot", "any ", "", "hot"}) EXPECT_FALSE(isSoakWindowName(name));

  SoakStopInject any = parseSoakStopInject("any:50:20");
  EXPECT_TRUE(any.namesWindow("power"));
  // Even "any" needs a window that has a name.
  EXPECT_FALSE(any.namesWindow(""));
  SoakStopInject power = parseSoakStopInject("power:10:5:30");
  EXPECT_TRUE(power.namesWindow("power"));
  EXPECT_FALSE(power.namesWindow("memheat"));
  EXPECT_FALSE(SoakStopInject{}.namesWindow("power"));

  // A stop includes its start and excludes its end. For 10:5:30 the stops are 10 to 15, 40 to 45
  // and 70 to 75, so 74.9 is on and 75 is off.
  const struct {
    double t;
    bool on;
  } times[] = {{9.9, false}, {10, true}, {14.9, true}, {15, false}, {39.9, false}, {40, true}, {74.9, true}, {75, false}};
  for (const auto& c : times) EXPECT_EQ(power.activeAt(c.t), c.on) << c.t;
  // With no period there is one stop, from 50 up to but not including 50 + 20 = 70.
  EXPECT_TRUE(any.activeAt(69.9));
  EXPECT_FALSE(any.activeAt(70));
}

TEST(SoakInjectors, TextsTheInjectorsLeave) {
  // A window called "any" is worded as the only window, while a named one appears by its name, as
  // the next check shows.
  EXPECT_EQ(verifyInjectClause(3, 5, 0x1, "any"),
            "SELF-TEST, FAULT INJECTED DELIBERATELY -- NOT A CARD DEFECT: the integer result of 3 block(s) on SM 5 was "
            "XOR'd with 0x1 before the comparison, in the only window (XK_SOAK_VERIFY_INJECT)");
  EXPECT_NE(verifyInjectClause(3, 5, 0xff00, "power").find("0xff00 before the comparison, in the power window"),
            std::string::npos);
  // SM 200 lies outside the 132 slots, and the line must say that nothing was injected, or a clean
  // result would look like a working detector.
  EXPECT_EQ(verifyInjectMissLine(200, 0, 132),
            "XK_SOAK_VERIFY_INJECT names SM 200, and no block of this window's verify ran on it on GPU 0 (132 SM "
            "slot(s)) -- nothing was injected here, so a clean result proves nothing about the detector.\n");

  EXPECT_EQ(stopInjectClause(parseSoakStopInject("any:20:10"), "any"),
            "SELF-TEST, FAULT INJECTED DELIBERATELY -- NOT A CARD DEFECT: no refill of the heaters for 10.0 s from "
            "20.0 s into the only window (XK_SOAK_STOP_INJECT)");
  // A period adds "in every 30.0 s" to the clause; the single stop above leaves it out.
  EXPECT_NE(stopInjectClause(parseSoakStopInject("power:10:5:30"), "power")
                .find("no refill of the heaters for 5.0 s in every 30.0 s from 10.0 s into the power window"),
            std::string::npos);
  // A heater is named just when the stop was limited to one; otherwise the clause speaks of the
  // heaters together.
  EXPECT_NE(stopInjectClause(parseSoakStopInject("memheat:0:5:gemm"), "memheat").find("of the GEMM heater for"),
            std::string::npos);
  EXPECT_NE(stopInjectClause(parseSoakStopInject("memheat:0:5:hbm"), "memheat").find("of the memory heater for"),
            std::string::npos);
  EXPECT_EQ(stopInjectOtherWindowLine(parseSoakStopInject("memheat:0:5"), 1, "power"),
            "XK_SOAK_STOP_INJECT names the memheat window; this window of GPU 1 is power, and nothing is injected in "
            "it.\n");
  EXPECT_EQ(stopInjectNeverLine(2).rfind("XK_SOAK_STOP_INJECT: armed for this window of GPU 2 and never came on", 0),
            0u);
}

TEST(SoakInjectors, ShowLoadOnlyForAValueBeginningWithOne) {
  const struct {
    const char* value;
    bool on;
  } cases[] = {{nullptr, false}, {"0", false}, {"yes", false}, {"1", true}, {"10", true}};
  for (const auto& c : cases) EXPECT_EQ(showLoadSetting(c.value), c.on) << (c.value ? c.value : "unset");
}

TEST(SoakInjectors, VerifyInjectNamesAnSm) {
  // One capture spans both parses; the first is valid, and the second must leave its complaint in
  // the text read at the end.
  testing::internal::CaptureStderr();
  const InjectSpec s = parseSoakVerifyInject("5:ff00");
  EXPECT_EQ(s.index, 5);
  // The mask is read as hexadecimal without a 0x prefix.
  EXPECT_EQ(s.mask, 0xff00u);
  EXPECT_EQ(parseSoakVerifyInject("five").index, -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("XK_SOAK_VERIFY_INJECT=five"), std::string::npos);
}

TEST(SoakVramInject, FlipsOneWordOfTheRegionOnTheCard) {
  test::SimNvidiaCard card;
  uint64_t* region = card.upload(std::vector<uint64_t>(64, 0x5555555555555555ULL));

  {
    SoakInjectEnv env("XK_SOAK_VRAM_INJECT", "3:ff00");
    EXPECT_EQ(applySoakVramInject(*card.rt, region, 64, 0, "any"),
              "SELF-TEST, FAULT INJECTED DELIBERATELY -- NOT A CARD DEFECT: word 3 of the soak's hot memory region was "
              "XOR'd with 0xff00 between its fill and its verify, in the only window (XK_SOAK_VRAM_INJECT)");
    const std::vector<uint64_t> words = card.download(region, 64);
    // Every word is compared, so a flip that also touched a neighbour would fail here.
    for (size_t i = 0; i < words.size(); ++i)
      EXPECT_EQ(words[i], i == 3 ? 0x5555555555555555ULL ^ 0xff00 : 0x5555555555555555ULL) << i;
  }
  {
    // Word numbers start at 0, so 64 is one past the end of a 64-word region.
    SoakInjectEnv env("XK_SOAK_VRAM_INJECT", "64");
    testing::internal::CaptureStderr();
    EXPECT_EQ(applySoakVramInject(*card.rt, region, 64, 2, "memheat"), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "XK_SOAK_VRAM_INJECT names word 64, and the hot region of GPU 2 holds 64 -- nothing was injected, so a "
              "clean result proves nothing about the detector.\n");
    // The last word must be untouched: an index out of range is refused, not clamped to 63.
    EXPECT_EQ(card.download(region, 64)[63], 0x5555555555555555ULL);
  }
  {
    // With no mask given the lowest bit is flipped, which turns a final 5 into a 4. Word 0 still
    // holds its first fill, as the blocks above left it alone.
    SoakInjectEnv env("XK_SOAK_VRAM_INJECT", "0");
    EXPECT_NE(applySoakVramInject(*card.rt, region, 64, 0, "memheat").find("in the memheat window"), std::string::npos);
    EXPECT_EQ(card.download(region, 1)[0], 0x5555555555555554ULL);
  }
  SoakInjectEnv unset("XK_SOAK_VRAM_INJECT", nullptr);
  // An empty clause tells the caller that nothing was injected, the same answer as for a word out
  // of range.
  EXPECT_EQ(applySoakVramInject(*card.rt, region, 64, 0, "any"), "");
}

}  // namespace
}  // namespace xk::soak_injectors_test
