/*
 * Lets a soak be disturbed on purpose, through environment settings, to show that its detectors
 * respond. Specs are parsed into small structures, whose default state means that nothing is
 * injected, and a stop spec with any bad part is rejected whole. The memory fault is applied here,
 * while for stops this code only answers which window and which moments are meant. The remaining
 * functions word the outcome: clauses that mark a result as deliberately disturbed, and lines
 * saying that nothing was injected.
 */
#include "modules/soak/soak_injectors.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/check_environment.h"

namespace xk {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The terminating zero is not a blank, so the scan cannot run past the end of the string.
const char* skipBlanks(const char* p) {
  while (isBlank(*p)) ++p;
  return p;
}

// A finite number at p that consumes at least one character; the position after it, or null.
const char* readNumber(const char* p, double& out) {
  // `strtod` skips leading white space itself, so blanks before a number are accepted. Text such
  // as "inf", "nan" or an overflowing "1e999" is parsed but then refused as not finite.
  char* end = nullptr;
  out = std::strtod(p, &end);
  if (end == p || !std::isfinite(out)) return nullptr;
  return end;
}

}  // namespace

InjectSpec parseSoakVerifyInject(const char* value) {
  return parseInjectSpec(value, "XK_SOAK_VERIFY_INJECT", "SM", "5 or 5:ff00");
}

std::string applySoakVramInject(GpuRuntime& rt, uint64_t* region, uint64_t words, int32_t gpu,
                                const std::string& window) {
  const InjectSpec spec = parseInjectSpec(checkEnv("XK_SOAK_VRAM_INJECT"), "XK_SOAK_VRAM_INJECT", "word",
                                          "1048576:ff00 or 0x100000:ff00");
  // A negative index means that no injection was asked for, and the empty text tells the caller
  // that nothing was changed.
  if (spec.index < 0) return {};
  const uint64_t index = static_cast<uint64_t>(spec.index);
  // Valid words run from 0 to `words` - 1. An injection that misses the region is announced,
  // because otherwise the clean verify after it would look like a detector that failed.
  if (index >= words || region == nullptr) {
    std::fprintf(stderr,
                 "XK_SOAK_VRAM_INJECT names word %lld, and the hot region of GPU %d holds %" PRIu64
                 " -- nothing was injected, so a clean result proves nothing about the detector.\n",
                 static_cast<long long>(spec.index), gpu, region == nullptr ? 0 : words);
    return {};
  }
  uint64_t word = 0;
  // Work still queued on the card, such as the fill, must finish first, or it could overwrite the
  // changed word.
  if (rt.deviceSynchronize() != 0) return {};
  // If this copy or the one back fails, the result is empty and no injection is claimed.
  if (rt.memcpy(&word, region + index, sizeof(word), CopyKind::DeviceToHost) != 0) return {};
  // Only the bits set in the mask flip: a word of 0 with mask 0xff00 becomes 0xff00.
  word ^= spec.mask;
  if (rt.memcpy(region + index, &word, sizeof(word), CopyKind::HostToDevice) != 0) return {};
  // "any" and an empty name are printed as "the only window", since neither names a particular
  // one.
  const std::string label = window.empty() || window == "any" ? "only" : window;
  char text[288];
  std::snprintf(text, sizeof(text),
                "SELF-TEST, FAULT INJECTED DELIBERATELY -- NOT A CARD DEFECT: word %lld of the soak's hot memory "
                "region was XOR'd with 0x%llx between its fill and its verify, in the %s window (XK_SOAK_VRAM_INJECT)",
                static_cast<long long>(spec.index), static_cast<unsigned long long>(spec.mask), label.c_str());
  return text;
}

// The comparison is exact, so capitals or a blank beside the name make it unknown.
bool isSoakWindowName(const std::string& name) {
  static const char* const kNames[] = {"any", "memheat", "power", "edge_power", "hotspot", "hotfix"};
  for (const char* n : kNames)
    if (name == n) return true;
  return false;
}

bool SoakStopInject::namesWindow(const std::string& window_name) const {
  if (window.empty() || window_name.empty()) return false;
  return window == "any" || window == window_name;
}

// The start is included and the end is not: from 50 for 20 s is active from 50 up to but not at
// 70. With a period the time since the start wraps: from 10 for 5 s in every 30 s, t = 42 gives
// 32, then 2, which is below 5 and so active again.
bool SoakStopInject::activeAt(double t) const {
  if (t < from_s) return false;
  double r = t - from_s;
  if (every_s > 0) r = std::fmod(r, every_s);
  return r < seconds;
}

// Returns a default injector, so the parser can leave with it at any point and drop the fields it
// had already filled.
SoakStopInject disarmSoakStopInject(const char* value, const char* reason) {
  std::fprintf(stderr,
               "XK_SOAK_STOP_INJECT=%s %s -- injector DISARMED. Expected <window>:<from s>:<seconds>[:<every s>]"
               "[:gemm|hbm], e.g. any:50:20. Nothing was injected, so a clean result below proves nothing about the "
               "watchdog.\n",
               value, reason);
  return {};
}

// Reads from left to right, and each part must end at a colon or at the end of the text.
// "any:50:20:60:hbm" gives window any, start 50, length 20 and period 60, with only the memory
// heater stopped.
SoakStopInject parseSoakStopInject(const char* value) {
  if (value == nullptr || *value == '\0') return {};
  const char* colon = std::strchr(value, ':');
  if (colon == nullptr) return disarmSoakStopInject(value, "is not a valid spec");
  SoakStopInject s;
  s.window.assign(value, colon);
  if (!isSoakWindowName(s.window)) return disarmSoakStopInject(value, "does not name a soak window");

  const char* p = readNumber(colon + 1, s.from_s);
  if (p == nullptr) return disarmSoakStopInject(value, "is not a valid spec");
  p = skipBlanks(p);
  if (*p != ':') return disarmSoakStopInject(value, "is not a valid spec");
  p = readNumber(p + 1, s.seconds);
  if (p == nullptr) return disarmSoakStopInject(value, "is not a valid spec");
  p = skipBlanks(p);
  if (*p != '\0' && *p != ':') return disarmSoakStopInject(value, "is not a valid spec");
  if (s.from_s < 0 || s.seconds <= 0) return disarmSoakStopInject(value, "names no stop");

  // A digit right after the colon marks a period; anything else is taken as a heater name. A
  // period written with a leading blank or sign is therefore refused as an unknown heater.
  if (*p == ':' && p[1] >= '0' && p[1] <= '9') {
    p = readNumber(p + 1, s.every_s);
    if (p == nullptr) return disarmSoakStopInject(value, "is not a valid spec");
    p = skipBlanks(p);
    if (*p != '\0' && *p != ':') return disarmSoakStopInject(value, "is not a valid spec");
    // 20 s in every 60 s leaves 40 s of running, while 20 in every 20 leaves none. As the length
    // is above 0 here, a written period of 0 is refused too.
    if (s.seconds >= s.every_s) return disarmSoakStopInject(value, "names a stutter with no run between its stops");
  }
  // Not an alternative to the period, since a heater name may follow one. A colon with nothing
  // after it gives an empty name and disarms the injector.
  if (*p == ':') {
    std::string heater(p + 1);
    while (!heater.empty() && isBlank(heater.back())) heater.pop_back();
    if (heater == "gemm") {
      // Naming one heater also takes the other loads out of the stop; without a name the default
      // flags stay as they are.
      s.stop_hbm = s.stop_others = false;
    } else if (heater == "hbm") {
      s.stop_gemm = s.stop_others = false;
    } else {
      return disarmSoakStopInject(value, "does not name a heater it can stop");
    }
  }
  return s;
}

std::string verifyInjectClause(uint32_t hits, int64_t sm, uint64_t mask, const std::string& window) {
  const std::string label = window.empty() || window == "any" ? "only" : window;
  char text[320];
  std::snprintf(text, sizeof(text),
                "SELF-TEST, FAULT INJECTED DELIBERATELY -- NOT A CARD DEFECT: the integer result of %u block(s) on SM "
                "%lld was XOR'd with 0x%llx before the comparison, in the %s window (XK_SOAK_VERIFY_INJECT)",
                hits, static_cast<long long>(sm), static_cast<unsigned long long>(mask), label.c_str());
  return text;
}

// Ends with a newline because it is a line of its own, whereas the clauses have none and can be
// joined to other text.
std::string verifyInjectMissLine(int64_t sm, int32_t gpu, uint32_t sm_slots) {
  char text[320];
  std::snprintf(text, sizeof(text),
                "XK_SOAK_VERIFY_INJECT names SM %lld, and no block of this window's verify ran on it on GPU %d (%u SM "
                "slot(s)) -- nothing was injected here, so a clean result proves nothing about the detector.\n",
                static_cast<long long>(sm), gpu, sm_slots);
  return text;
}

std::string stopInjectClause(const SoakStopInject& stop, const std::string& window) {
  // The parser clears at most one of the two heater flags, so the last case means the memory
  // heater alone.
  const char* what = stop.stop_gemm && stop.stop_hbm ? "the heaters"
                     : stop.stop_gemm                ? "the GEMM heater"
                                                     : "the memory heater";
  char every[64] = "";
  // For a single stop this stays an empty string and adds nothing to the sentence.
  if (stop.every_s > 0) std::snprintf(every, sizeof(every), " in every %.1f s", stop.every_s);
  const std::string label = window == "any" ? "only" : window;
  char text[400];
  std::snprintf(text, sizeof(text),
                "SELF-TEST, FAULT INJECTED DELIBERATELY -- NOT A CARD DEFECT: no refill of %s for %.1f s%s from %.1f s "
                "into the %s window (XK_SOAK_STOP_INJECT)",
                what, stop.seconds, every, stop.from_s, label.c_str());
  return text;
}

std::string stopInjectOtherWindowLine(const SoakStopInject& stop, int32_t gpu, const std::string& window) {
  return "XK_SOAK_STOP_INJECT names the " + stop.window + " window; this window of GPU " + std::to_string(gpu) +
         " is " + window + ", and nothing is injected in it.\n";
}

std::string stopInjectNeverLine(int32_t gpu) {
  return "XK_SOAK_STOP_INJECT: armed for this window of GPU " + std::to_string(gpu) +
         " and never came on over a heater it names (the stop began past its end or inside our codec pause, fell "
         "between two passes of the loop, or its load is one the injector does not reach) -- nothing was injected "
         "here, so a clean result proves nothing about the watchdog.\n";
}

// Only the first character counts: "1" and "10" turn it on, while "true", an empty value and null
// leave it off.
bool showLoadSetting(const char* value) { return value != nullptr && value[0] == '1'; }

bool showLoadRequested() {
  // Read once, on the first call, so a later change to the environment has no effect in this
  // process.
  static const bool kShow = showLoadSetting(checkEnv("XK_SHOW_LOAD"));
  return kShow;
}

}  // namespace xk
