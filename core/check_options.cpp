#include "core/check_options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "core/cli_options.h"
#include "core/texts.h"

namespace xk {

namespace {

bool is(const char* arg, const char* name) { return std::strcmp(arg, name) == 0; }

int32_t codeOf(const char* value, std::initializer_list<std::pair<const char*, int32_t>> names, int32_t otherwise) {
  for (const auto& [name, code] : names) {
    if (is(value, name)) return code;
  }
  return otherwise;
}

constexpr int32_t kInt32Max = 2147483647;

int32_t atLeast(int32_t v, int32_t floor) { return v < floor ? floor : v; }

// An optional minus sign and decimal digits that fit an int32.
bool parseWholeNumber(const char* text) {
  int32_t magnitude = 0;
  return text && parseCount(text[0] == '-' ? text + 1 : text, magnitude);
}

// An option whose value is a whole number, read with atoi.
struct IntOption {
  const char* name;
  int32_t* into;
};

// Stores value into the option named arg; false when no option has that name.
bool takeInt(std::span<const IntOption> options, const char* arg, const char* value) {
  for (const IntOption& opt : options) {
    if (is(arg, opt.name)) {
      *opt.into = std::atoi(value);
      return true;
    }
  }
  return false;
}

// A switch that takes no value: it turns `on` on, and `also_on` with it when set.
struct FlagOption {
  const char* name;
  bool* on;
  bool* also_on = nullptr;
};

// Turns on the switch named arg; false when no switch has that name.
bool takeFlag(std::span<const FlagOption> flags, const char* arg) {
  for (const FlagOption& flag : flags) {
    if (is(arg, flag.name)) {
      *flag.on = true;
      if (flag.also_on != nullptr) *flag.also_on = true;
      return true;
    }
  }
  return false;
}

}  // namespace

BurninOptions parseBurninOptions(int argc, char** argv) {
  BurninOptions o;
  const IntOption int_options[] = {
      {"--tensor-acc", &o.heat_tensor_acc}, {"--occ", &o.heat_blocks_per_sm},   {"--heat-iters", &o.heat_iters},
      {"--refill", &o.heat_refill_depth},   {"--hbm-mlp", &o.heat_hbm_mlp},     {"--hbm-buf-mb", &o.heat_hbm_buf_mb},
      {"--heat-waves", &o.heat_waves},      {"--memheat", &o.memory_window_s}, {"--gemm-streams", &o.gemm_streams_count},
  };
  // The named values of the options that choose one; any other value falls back to 0 and is noted.
  struct NamedOption {
    const char* name;
    int32_t* into;
    std::initializer_list<std::pair<const char*, int32_t>> values;
  };
  const NamedOption named_options[] = {
      {"--gemm-prec", &o.gemm_compute, {{"fp16", 1}, {"bf16", 2}, {"fp8", 3}, {"fp4", 4}, {"fp32", 5}}},
      {"--probe", &o.load_probe, {{"gfx", 1}, {"shed", 2}, {"off", -1}}},
      {"--mma", &o.mma_select, {{"on", 1}, {"off", 2}}},
  };
  auto refuse = [&o](Refusal why) {
    if (!o.refused) o.refused = std::move(why);
  };
  std::string seconds_given;  // the bare argument that set soak_s
  for (int i = 2; i < argc; ++i) {
    const char* arg = argv[i];
    if (is(arg, "--max-power")) {
      o.max_power = true;
      continue;
    }
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    bool known = is(arg, "--load") || is(arg, "--hbm-kernel") || is(arg, "--hbm-rw");
    for (const IntOption& opt : int_options) known = known || is(arg, opt.name);
    for (const NamedOption& opt : named_options) known = known || is(arg, opt.name);
    if (known && value) {
      if (is(arg, "--load")) {
        o.load = value;
      } else if (is(arg, "--hbm-kernel")) {
        o.vram_kernel_code = is(value, "striding") ? 1 : 0;
      } else if (is(arg, "--hbm-rw")) {
        o.vram_rw_code = is(value, "read") ? 1 : 0;
      } else {
        bool named = false;
        for (const NamedOption& opt : named_options) {
          if (!is(arg, opt.name)) continue;
          named = true;
          *opt.into = codeOf(value, opt.values, 0);
          if (*opt.into != 0) continue;
          std::string names;
          for (const auto& [name, code] : opt.values) names += (names.empty() ? "" : ", ") + std::string(name);
          refuse({arg, value, oneOfText(names), ""});
        }
        if (!named) {
          takeInt(int_options, arg, value);
          if (!parseWholeNumber(value)) refuse({arg, value, wholeNumberText(-kInt32Max, kInt32Max), ""});
        }
      }
      ++i;
      continue;
    }
    if (known) {
      refuse({arg, "", "", ""});  // its value is missing
      continue;
    }
    int32_t seconds = 0;
    if (std::optional<Refusal> bad = secondsArgument(arg, 1, kInt32Max, seconds)) {
      refuse(*bad);
    } else if (!seconds_given.empty()) {
      refuse({tr("cli.option.seconds"), arg, "", seconds_given});
    } else {
      seconds_given = arg;
      o.soak_s = seconds;
    }
  }
  return o;
}

void parseLoadBlocks(TestConfig& c, const std::string& blocks, bool warn) {
  if (blocks.empty()) return;
  c.load_compute = c.load_tensor = c.load_tensor_fp8 = c.load_fp64 = c.load_hbm = c.load_copy = false;
  c.load_raytrace = c.load_gfx = c.load_gemm = c.load_mma = c.load_mma_mem = c.load_auto = false;
  size_t start = 0;
  while (start <= blocks.size()) {
    size_t comma = blocks.find(',', start);
    if (comma == std::string::npos) comma = blocks.size();
    std::string b = blocks.substr(start, comma - start);
    start = comma + 1;
    if (b.empty()) continue;
    if (b == "compute" || b == "fp32") {
      c.load_compute = true;
    } else if (b == "tensor") {
      c.load_tensor = true;
    } else if (b == "tensor_fp8" || b == "fp8") {
      c.load_tensor_fp8 = true;
    } else if (b == "fp64" || b == "dfma") {
      c.load_fp64 = true;
    } else if (b == "hbm" || b == "mem") {
      c.load_hbm = true;
    } else if (b == "copy" || b == "dma") {
      c.load_copy = true;
    } else if (b == "rt" || b == "raytrace") {
      c.load_raytrace = true;
    } else if (b == "gfx" || b == "graphics") {
      c.load_gfx = true;
    } else if (b == "gemm") {
      c.load_gemm = true;
    } else if (b == "mma") {
      c.load_mma = true;
    } else if (b == "mma_mem") {
      c.load_mma_mem = true;
    } else if (b == "auto") {
      c.load_hbm = c.load_gemm = c.load_auto = true;
    } else if (b == "all") {
      c.load_compute = c.load_tensor = c.load_tensor_fp8 = c.load_fp64 = true;
      c.load_hbm = c.load_copy = c.load_raytrace = c.load_gfx = true;
    } else if (warn) {
      std::fprintf(stderr,
                   "warning: unknown --load block '%s' (compute|tensor|tensor_fp8|fp64|hbm|copy|rt|gfx|gemm|mma|"
                   "mma_mem|auto|all)\n",
                   b.c_str());
    }
  }
}

bool anyLoadSwitchOn(const TestConfig& c) {
  return c.load_compute || c.load_tensor || c.load_tensor_fp8 || c.load_fp64 || c.load_hbm || c.load_copy ||
         c.load_raytrace || c.load_gfx || c.load_gemm || c.load_mma || c.load_mma_mem || c.load_auto;
}

TestConfig buildBurninConfig(const BurninOptions& o) {
  TestConfig c;
  c.soak_seconds = o.soak_s;
  parseLoadBlocks(c, o.load);
  c.heat_tensor_acc = o.heat_tensor_acc;
  c.heat_blocks_per_sm = atLeast(o.heat_blocks_per_sm, 1);
  c.heat_iters = atLeast(o.heat_iters, 1);
  c.heat_refill_depth = atLeast(o.heat_refill_depth, 1);
  c.heat_waves = atLeast(o.heat_waves, 0);
  c.heat_hbm_mlp = o.heat_hbm_mlp;
  c.heat_hbm_buf_mb = o.heat_hbm_buf_mb >= 1 && o.heat_hbm_buf_mb <= 63 ? 64 : o.heat_hbm_buf_mb;
  c.max_power = o.max_power;
  c.memory_window_s = o.memory_window_s;
  c.gemm_compute = o.gemm_compute;
  c.vram_kernel_code = o.vram_kernel_code;
  c.vram_rw_code = o.vram_rw_code;
  c.gemm_streams_count = o.gemm_streams_count;
  c.load_probe = o.load_probe;
  c.mma_select = o.mma_select;
  return c;
}

std::optional<Refusal> parseVramOptions(int argc, char** argv, VramOptions& o) {
  const IntOption int_options[] = {
      {"--retention", &o.retention_s},       {"--vram-static", &o.vram_static_s},
      {"--vram-soak", &o.vram_soak_s},       {"--thermal-level", &o.thermal_level},
      {"--thermal-max-c", &o.thermal_max_c}, {"--thermal-secs", &o.thermal_secs},
  };
  for (int i = 2; i < argc; ++i) {
    if (is(argv[i], "--mclk-sweep")) {
      o.mclk_sweep = true;
      continue;
    }
    if (is(argv[i], "--thermal-locate")) {
      o.thermal_locate = true;
      continue;
    }
    const IntOption* option = nullptr;
    for (const IntOption& opt : int_options) {
      if (is(argv[i], opt.name)) option = &opt;
    }
    if (option == nullptr) return Refusal{argv[i], "", "", ""};
    if (std::optional<Refusal> bad = countOption(argc, argv, i, 0, kInt32Max, *option->into)) return bad;
  }
  return std::nullopt;
}

void applyVramOptions(const VramOptions& o, TestConfig& c) {
  c.vram_retention_s = o.retention_s;
  c.vram_soak_s = o.vram_soak_s;
  c.vram_static_s = o.vram_static_s;
  c.vram_mclk_sweep = o.mclk_sweep;
  c.vram_thermal_locate = o.thermal_locate;
  c.vram_thermal_level = o.thermal_level;
  c.vram_thermal_max_c = o.thermal_max_c;
  c.vram_thermal_secs = o.thermal_secs;
}

bool parseGfxOptions(int argc, char** argv, GfxCommand& command) {
  GfxBurnOptions& o = command.options;
  const IntOption int_options[] = {
      {"--width", &o.width},
      {"--height", &o.height},
      {"--gfx-electrons", &o.electrons},
      {"--gfx-work", &o.work},
      {"--gfx-res", &o.res},
      {"--gfx-msaa", &o.msaa},
      {"--gfx-trace-dim", &o.trace_dim},
      {"--gfx-knot-verts", &o.knot_verts},
      {"--gfx-stream-mb", &o.stream_mb},
      {"--gfx-stream-vis", &o.stream_vis},
      {"--gfx-comp-warps", &o.comp_warps},
      {"--gfx-comp-iters", &o.comp_iters},
      {"--gfx-comp-alu", &o.comp_alu},
      {"--gfx-comp-mlp", &o.comp_mlp},
      {"--gfx-mem-cold", &o.mem_cold},
      {"--gfx-mem-hot", &o.mem_hot},
      {"--gfx-mem-alu", &o.mem_alu},
      {"--gfx-mem-mix", &o.mem_mix},
      {"--gfx-mem-stripe", &o.mem_stripe},
      {"--gfx-mem-phase", &o.mem_phase},
      {"--gfx-mem-gpcs", &o.mem_gpcs},
      {"--gfx-mem-smid", &o.mem_smid},
      {"--gfx-mem-ftap", &o.mem_ftap},
  };
  const FlagOption flags[] = {
      {"--window", &o.windowed},
      {"--temp-n-power", &o.temp_n_power},
      {"--gfx-venc", &command.video_encode},
      {"--gfx-no-telemetry", &command.no_telemetry},
      {"--gfx-furtorus", &o.furtorus},
      {"--gfx-furgrid", &o.furgrid},
      {"--gfx-furmiss", &o.furmiss, &o.furgrid},
      {"--gfx-furstream", &o.furstream, &o.furgrid},
  };
  static const char* const kScenes[] = {"electrons", "triangle", "knot", "stream", "raymarch", "ember"};
  for (int i = 2; i < argc; ++i) {
    const char* arg = argv[i];
    if (takeFlag(flags, arg)) continue;
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (value) {
      bool taken = true;
      if (is(arg, "--gfx-vendor-id")) {
        o.vendor_id = static_cast<uint32_t>(std::strtoul(value, nullptr, 0));
      } else if (is(arg, "--gfx-pci-bus-id")) {
        o.pci_bus_id = value;
      } else if (is(arg, "--gfx-quad-px")) {
        o.quad_px = static_cast<float>(std::atof(value));
      } else if (is(arg, "--gfx-aniso")) {
        o.aniso = static_cast<float>(std::atof(value));
      } else if (is(arg, "--gfx-blend")) {
        o.blend = !is(value, "off");
      } else if (is(arg, "--gfx-tex")) {
        o.tex = !is(value, "off");
      } else if (is(arg, "--gfx-work-scale")) {
        char* end = nullptr;
        const double scale = std::strtod(value, &end);
        if (end == value || *end != '\0' || !(scale > 0 && scale <= 1)) {
          std::fprintf(stderr, "gfx: --gfx-work-scale takes a number above 0 and at most 1, not '%s'\n", value);
          return false;
        }
        command.work_scale = scale;
      } else if (is(arg, "--gfx-scene")) {
        int scene = -1;
        for (int s = 0; s < 6; ++s) {
          if (is(value, kScenes[s])) scene = s;
        }
        if (scene < 0) {
          std::fprintf(stderr, "unknown gfx scene: %s (electrons, triangle, knot, stream, raymarch, ember)\n", value);
          return false;
        }
        o.scene = scene;
      } else {
        taken = takeInt(int_options, arg, value);
      }
      if (taken) {
        ++i;
        continue;
      }
    }
    int seconds = std::atoi(arg);
    if (seconds >= 1) {
      o.budget_s = seconds;
    } else if (arg[0] == '-') {
      std::fprintf(stderr, "unknown gfx option: %s\n", arg);
      return false;
    }
  }
  return true;
}

std::string loadBlockNames(const TestConfig& config) {
  const std::pair<bool, const char*> blocks[] = {
      {config.load_compute, "compute"}, {config.load_tensor, "tensor"}, {config.load_tensor_fp8, "tensor_fp8"},
      {config.load_fp64, "fp64"},       {config.load_hbm, "hbm"},       {config.load_copy, "copy"},
      {config.load_raytrace, "rt"},     {config.load_gfx, "gfx"},       {config.load_gemm, "gemm"},
      {config.load_mma, "mma"},         {config.load_mma_mem, "mma_mem"}};
  std::string names;
  for (const auto& [on, name] : blocks) {
    if (!on) continue;
    if (!names.empty()) names += '+';
    names += name;
  }
  return names.empty() ? "none" : names;
}

}  // namespace xk
