// The soak's self-test injectors: XK_SOAK_VERIFY_INJECT (wrong answers in the hot verify of one
// SM), XK_SOAK_VRAM_INJECT (one flipped word of the hot memory region), XK_SOAK_STOP_INJECT (heater
// refills withheld for a stretch of a window), and the XK_SHOW_LOAD diagnostic switch.
#pragma once

#include <cstdint>
#include <string>

#include "core/inject_spec.h"
#include "hal/runtime/gpu_runtime.h"

namespace xk {

// XK_SOAK_VERIFY_INJECT's value: the index is an SM number.
InjectSpec parseSoakVerifyInject(const char* value);

// Reads XK_SOAK_VRAM_INJECT and XORs that 64-bit word of the device region `region` (of `words`
// words) with its mask, through the current device of `rt`. Answers the self-test text naming the
// window ("only" for an empty or "any" window), or "" when disarmed, when the word lies past the
// region (with a line on stderr) or when a runtime call failed (silently: nothing was flipped).
std::string applySoakVramInject(GpuRuntime& rt, uint64_t* region, uint64_t words, int32_t gpu,
                                const std::string& window);

// Exactly "any", "memheat", "power", "edge_power", "hotspot" or "hotfix", byte for byte.
bool isSoakWindowName(const std::string& name);

// XK_SOAK_STOP_INJECT: <window>:<from s>:<seconds>[:<every s>][:gemm|hbm].
struct SoakStopInject {
  std::string window;   // empty = disarmed
  double from_s = -1;   // seconds into the window at which the first stop begins
  double seconds = 0;   // length of each stop
  double every_s = 0;   // period of repeated stops; 0 = one stop
  bool stop_gemm = true;    // the tensor-recipe heater
  bool stop_hbm = true;     // the memory heater
  bool stop_others = true;  // the FP32, tensor, FP8 and FP64 heaters and the host copies

  bool armed() const { return !window.empty(); }
  // False when either name is empty; true for the window "any" or the same name.
  bool namesWindow(const std::string& window_name) const;
  // Whether a stop is on at t seconds into the window.
  bool activeAt(double t) const;
};

// Unset or empty: disarmed, silently. A malformed value is disarmed with its DISARMED line.
SoakStopInject parseSoakStopInject(const char* value);
// Prints the DISARMED line for `value` and `reason` on stderr and answers the disarmed record.
SoakStopInject disarmSoakStopInject(const char* value, const char* reason);

// The texts the injectors leave in a window. The window is called "only" when its name is empty or
// "any" (the stop injector's clause: when it is "any").
// XK_SOAK_VERIFY_INJECT's self-test clause for `hits` corrupted verify blocks on SM `sm`.
std::string verifyInjectClause(uint32_t hits, int64_t sm, uint64_t mask, const std::string& window);
// Its stderr line when no verify block ran on the named SM (with its newline).
std::string verifyInjectMissLine(int64_t sm, int32_t gpu, uint32_t sm_slots);
// XK_SOAK_STOP_INJECT's self-test clause once a stop withheld a refill.
std::string stopInjectClause(const SoakStopInject& stop, const std::string& window);
// Its stderr lines: it names another window; it was armed here and never came on.
std::string stopInjectOtherWindowLine(const SoakStopInject& stop, int32_t gpu, const std::string& window);
std::string stopInjectNeverLine(int32_t gpu);

// A value of XK_SHOW_LOAD that turns the load lines on: set and beginning with '1'.
bool showLoadSetting(const char* value);
// XK_SHOW_LOAD's setting as the process first read it: the first call decides, later changes of
// the variable do not count.
bool showLoadRequested();

}  // namespace xk
