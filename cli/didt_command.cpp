/*
 * Turns the command line into the options of a di/dt burn, runs it on one NVIDIA card and prints a
 * row per rung with a verdict. runDidt has parseDidtOptions fill a DidtCommandOptions, then checks
 * what depends on several values or on the machine: the load name, the band, the card. Discovery
 * starts only once the options hold, and its result has to stay alive through the burn because the
 * chosen card is a reference into it. The returned sweep then decides the exit code.
 */
#include "cli/didt_command.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/cli_options.h"
#include "core/stop_handler.h"
#include "core/texts.h"
#include "core/work_scale.h"
#include "hal/inventory/accel_discovery.h"
#include "hal/inventory/accel_gate.h"

namespace xk {

namespace {

constexpr int32_t kMaxSteps = 100000;

constexpr const char* kUsage =
    "didt -- di/dt provocation sweep (internal). Drives ONE card with an in-kernel current square\n"
    "wave and walks the frequency band power delivery actually lives in.\n"
    "\n"
    "  quenvale didt [--didt-load KIND] [--didt-gpu N] [--didt-steps N] [--didt-duty PCT]\n"
    "               [--didt-step-seconds S] [--didt-freq-hi HZ] [--didt-freq-lo HZ]\n"
    "               [--didt-iters N] [--didt-no-calibrate] [--didt-chunk N]\n"
    "               [--didt-buffer-mib N] [--didt-no-flat] [--didt-trace PATH]\n"
    "\n"
    "  --didt-load  alu-mem  ALUs + DRAM together (default; the highest board power of the five)\n"
    "               alu      registers only, no memory traffic -- the low-amplitude rung\n"
    "               mem      streaming only: GDDR + controllers + L2, no math\n"
    "               fp64     the DFMA pipe, dark under every graphics load\n"
    "               tensor   HMMA -- the densest current per clock, also dark under graphics\n"
    "\n"
    "Defaults sweep 50 kHz down to 200 Hz at 50% duty, 4 s per point, after one flat reference\n"
    "point. The flat point is the denominator: a modulated step means nothing without it.\n";

// A finite number strtod reads to its end.
bool parseSeconds(const char* text, double& out) {
  if (!text || !*text) return false;
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  // Requiring the end pointer to sit on the terminator refuses trailing text such as "4s", and
  // isfinite refuses "inf", "nan" and an overflowing "1e999". The sign is not checked here:
  // runDidt tests the frequencies itself. On refusal out keeps its old value.
  if (end == text || *end != '\0' || !std::isfinite(v)) return false;
  out = v;
  return true;
}

// Formats one number for the table, or "-" when the reading is absent, so that a missing value is
// not mistaken for a measured zero. The format must hold exactly one conversion, for a double;
// text beyond 47 characters is cut off.
std::string cell(bool present, const char* format, double value) {
  if (!present) return "-";
  char buf[48];
  std::snprintf(buf, sizeof buf, format, value);
  return buf;
}

// Zero stands for no reading here, which is why it becomes "-".
std::string uintCell(uint32_t value) { return value == 0 ? "-" : std::to_string(value); }

}  // namespace

// Switches continue straight away, while options with a value fall through to the ++i at the
// bottom that steps over it. On refusal the options read so far stay written in o, and the
// returned pointer is the argv entry of the option, not of its bad value.
const char* parseDidtOptions(int argc, char** argv, DidtCommandOptions& o) {
  for (int i = 2; i < argc; ++i) {
    const char* a = argv[i];
    const auto is = [a](const char* name) { return std::strcmp(a, name) == 0; };
    // Parsing goes on after --help, so a bad option later on the line is still refused before
    // runDidt gets to print the usage.
    if (is("--help") || is("-h")) {
      o.help = true;
      continue;
    }
    if (is("--didt-no-calibrate")) {
      o.burn.calibrate = false;
      continue;
    }
    if (is("--didt-no-flat")) {
      o.burn.flat = false;
      continue;
    }
    const char* value = optionValue(argc, argv, i);
    int32_t count = 0;
    double number = 0;
    bool taken = true;
    if (is("--didt-gpu") || is("--didt-steps") || is("--didt-duty") || is("--didt-iters") || is("--didt-chunk") ||
        is("--didt-buffer-mib")) {
      if (!parseCount(value, count)) return a;
      if (is("--didt-gpu")) o.gpu = count;
      else if (is("--didt-steps")) {
        if (count > kMaxSteps) return a;
        o.burn.steps = count;
      } else if (is("--didt-duty")) o.burn.duty_pct = count;
      else if (is("--didt-iters")) o.burn.fma_burst = count;
      else if (is("--didt-chunk")) o.burn.chunk = count;
      else o.burn.buffer_mib = static_cast<uint64_t>(count);
    } else if (is("--didt-load") || is("--didt-trace")) {
      // A load name is stored unchecked; runDidt matches it against the known loads, so that its
      // message can list them.
      if (!value) return a;
      (is("--didt-load") ? o.load_name : o.burn.trace_path) = value;
    } else if (is("--didt-step-seconds") || is("--didt-freq-hi") || is("--didt-freq-lo") || is("--didt-seconds")) {
      if (!parseSeconds(value, number)) return a;
      if (is("--didt-step-seconds")) o.burn.step_seconds = number;
      else if (is("--didt-freq-hi")) o.freq_hi_hz = number;
      else if (is("--didt-freq-lo")) o.freq_lo_hz = number;
      else o.burn.budget_s = number;
    } else {
      taken = false;
    }
    if (!taken) return a;
    ++i;
  }
  return nullptr;
}

std::string didtFreqCell(const DidtRung& rung) {
  if (rung.flat) return "flat";
  char buf[32];
  // Branches on the unrounded frequency: 1500 Hz gives "1.5k", 200 Hz gives "200", and 999.7 Hz
  // still takes the second branch and prints "1000".
  if (rung.freq_hz >= 1000) std::snprintf(buf, sizeof buf, "%.1fk", rung.freq_hz / 1000);
  else std::snprintf(buf, sizeof buf, "%.0f", rung.freq_hz);
  return buf;
}

int runDidt(int argc, char** argv) {
  DidtCommandOptions o;
  if (const char* refused = parseDidtOptions(argc, argv, o)) {
    std::fprintf(stderr, tr("cli.option.refused"), "didt", refused);
    std::fputs("\n", stderr);
    return 3;
  }
  if (o.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (!o.load_name.empty() && !parseDidtLoad(o.load_name, &o.burn.load)) {
    std::fprintf(stderr, "didt: unknown --didt-load '%s' (alu-mem|alu|mem|fp64|tensor)\n", o.load_name.c_str());
    return 3;
  }
  // Both ends must be positive because they become divisors below; equal ends are allowed and give
  // a band of one frequency.
  if (o.freq_hi_hz <= 0 || o.freq_lo_hz <= 0 || o.freq_lo_hz > o.freq_hi_hz) {
    std::fputs("didt: --didt-freq-lo must be >0 and <= --didt-freq-hi\n", stderr);
    return 3;
  }
  // The burn takes periods, so the high frequency gives the start and the low one the end: 50000
  // Hz becomes 20000 ns and 200 Hz becomes 5000000 ns. The cap at 1.8e19 stays under 2^64, about
  // 1.845e19, since converting a larger double to uint64_t is undefined; 1e-11 Hz would ask for
  // 1e20 ns.
  o.burn.period_start_ns = static_cast<uint64_t>(std::min(1e9 / o.freq_hi_hz, 1.8e19));
  o.burn.period_end_ns = static_cast<uint64_t>(std::min(1e9 / o.freq_lo_hz, 1.8e19));

  Result<NvidiaDiscovery> found = enumerateCuda();
  if (!found) {
    std::fprintf(stderr, "didt: %s\n", found.error().context.c_str());
    return 3;
  }
  const Inventory& inventory = found.value().inventory;
  if (inventory.gpus.empty()) {
    std::fputs("didt: no NVIDIA GPU found\n", stderr);
    return 3;
  }
  if (o.gpu < 0 || static_cast<size_t>(o.gpu) >= inventory.gpus.size()) {
    std::fprintf(stderr, "didt: --didt-gpu %d out of range (%zu card(s))\n", o.gpu, inventory.gpus.size());
    return 3;
  }
  const GpuContext& card = inventory.gpus[static_cast<size_t>(o.gpu)].ctx;
  if (card.runtime_index == kRuntimeIndexUnusable) {
    const GpuModuleResult why = explainUnusableCard(card, inventory);
    std::fprintf(stderr, "didt: %s\n", why.failure ? why.failure->context.c_str() : "the CUDA runtime cannot use this card");
    return 3;
  }

  // A simulated machine runs its share of the sweep's time: the warm-up, each calibration window and
  // each rung (a launch of the wave at least); the band keeps its rungs, their frequencies and duty.
  const double scale = gpuRuntime(Vendor::NVIDIA).workScale();
  const bool scaled = scale > 0 && scale < 1;
  if (scaled) {
    o.burn.work_scale = scale;
    o.burn.step_seconds = scaleRepetition(o.burn.step_seconds, scale, kDidtLaunchSeconds);
  }

  // The operator's first stop ends the sweep after the launch in flight, its later rungs not run.
  installStopHandler(true);
  o.burn.stop_query = [] { return stopRequested(); };
  // Tenths, or hundredths where a scaled point's length has them.
  const double tenths = o.burn.step_seconds * 10;
  // 4 s gives 40 tenths, a whole number, and prints as "4.0"; 0.25 s gives 2.5 and prints as
  // "0.25". The small tolerance absorbs binary rounding in the product.
  const int decimals = std::fabs(tenths - std::round(tenths)) < 1e-6 ? 1 : 2;
  std::printf("didt: %s -- load %s, sweeping %.0f Hz .. %.0f Hz, duty %d%%, %.*f s/point%s\n", card.props.model.c_str(),
              didtLoadName(o.burn.load), o.freq_lo_hz, o.freq_hi_hz, o.burn.duty_pct, decimals, o.burn.step_seconds,
              o.burn.flat ? " (flat reference first)" : "");
  if (scaled) {
    std::printf("simulated machine: repeated work scaled to %s (the warm-up, the calibration and each point's time)\n",
                workScaleText(scale).c_str());
  }
  // Pushes the heading out before the long burn, as a redirected stdout would otherwise hold it in
  // its buffer.
  std::fflush(stdout);
  Result<DidtSweep> ran = runDidtBurn(card, o.burn);
  if (!ran) {
    std::fprintf(stderr, "didt: %s\n", ran.error().context.c_str());
    return 3;
  }
  const DidtSweep& sweep = ran.value();

  if (sweep.fma_burst > 0) {
    std::printf("\namplitude: FMA burst %d", sweep.fma_burst);
    if (sweep.flat_w > 0) std::printf(" (flat %.1f W)", sweep.flat_w);
    if (sweep.fma_burst != o.burn.fma_burst) std::printf("  -- calibrated, not the %d default", o.burn.fma_burst);
    if (!o.burn.calibrate) std::printf("  -- fixed, not calibrated (--didt-no-calibrate)");
    std::printf("\n");
  }
  std::printf("\n%-10s %8s %5s  %7s %7s %7s %6s  %6s %5s %5s  %s\n", "point", "freq", "duty", "mean W", "peak W", "min W",
              "%cap", "SMmin", "mV", "brake", "state");
  size_t not_run = 0;
  for (size_t i = 0; i < sweep.rungs.size(); ++i) {
    const DidtRung& r = sweep.rungs[i];
    if (r.state == DidtRungState::NotRun) ++not_run;
    // A mean of zero watts counts as no power reading, so it blanks the peak, minimum and cap
    // cells along with its own.
    const bool power = r.mean_w > 0;
    const std::string state = r.state == DidtRungState::Ok && !r.telemetry_seen
                                  ? "ok (no telemetry -- those numbers are absent, not low)"
                                  : didtRungStateName(r.state);
    std::printf("%-10zu %8s %4d%%  %7s %7s %7s %6s  %6s %5s %5s  %s\n", i, didtFreqCell(r).c_str(), r.duty_pct,
                cell(power, "%.1f", r.mean_w).c_str(), cell(power, "%.1f", r.peak_w).c_str(),
                cell(power, "%.1f", r.min_w).c_str(), cell(power && r.cap_pct > 0, "%.1f%%", r.cap_pct).c_str(),
                uintCell(r.sm_mhz_min).c_str(), uintCell(r.mv_min).c_str(),
                cell(r.throttle_samples > 0, "%.0f%%", r.brake_frac * 100).c_str(), state.c_str());
  }
  // Tested before the not-run count, so a card that stopped answering yields 2 even when rungs
  // after it were left undriven.
  if (sweep.stopped_answering) {
    std::printf("\nThe card stopped answering at point %d. %s\n", sweep.stopped_at, sweep.text.c_str());
    std::printf("That is a positive event under a NAMED load, not a clean run -- record the rung (frequency + duty "
                "above) with the card.\n");
    return 2;
  }
  if (not_run == 0) {
    std::printf("\nThe card completed the sweep. That does NOT clear its power delivery -- it means this band and this "
                "amplitude did not provoke it.\n");
    return 0;
  }
  // A sweep cut short gives no verdict on the card, so it shares exit code 3 with the refusals;
  // with 10 rungs and 4 undriven the line reads "4 of 10".
  std::printf("\n%zu of %zu rungs were NOT RUN -- the sweep ended before them. The card answered every rung actually "
              "driven; the rest are untested, which is not the same as passed.\n",
              not_run, sweep.rungs.size());
  return 3;
}

}  // namespace xk
