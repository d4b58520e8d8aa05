// The own options of the burnin, vram and gfx commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/cli_options.h"
#include "core/gfx_burn_options.h"
#include "core/test_config.h"

namespace xk {

struct BurninOptions {
  int32_t soak_s = 15;
  std::string load;  // the "--load" block list
  int32_t heat_tensor_acc = 4;
  int32_t heat_blocks_per_sm = 8;
  int32_t heat_iters = 16;
  int32_t heat_refill_depth = 3;
  int32_t heat_hbm_mlp = 8;
  int32_t heat_hbm_buf_mb = 0;
  int32_t heat_waves = 0;
  bool max_power = false;
  int32_t gemm_compute = 0;
  int32_t vram_kernel_code = 0;
  int32_t gemm_streams_count = 1;
  int32_t vram_rw_code = 0;
  int32_t load_probe = 0;
  int32_t mma_select = 0;
  int32_t memory_window_s = 0;
  // The first argument not taken as written: a bare argument that is not a whole number of seconds
  // from 1 to 2147483647 or follows one, an option without its value, a number option's value that
  // is not a whole number, or a value that --gemm-prec, --probe or --mma does not name ("--probe
  // x"); an argument beginning with "-" that is neither an option nor a number is an unknown option.
  // Empty when all were taken.
  std::optional<Refusal> refused;
};

struct VramOptions {
  int32_t retention_s = 0;
  int32_t vram_soak_s = 0;
  int32_t vram_static_s = 0;
  bool mclk_sweep = false;
  bool thermal_locate = false;
  int32_t thermal_level = 0;
  int32_t thermal_max_c = 0;
  int32_t thermal_secs = 0;
};

struct GfxCommand {
  GfxBurnOptions options;
  bool video_encode = false;  // "--gfx-venc": the video-encode co-heater
  bool no_telemetry = false;  // "--gfx-no-telemetry"
  // "--gfx-work-scale S": a soak window's graphics child on a simulated machine renders the share S
  // of the burn's frames (above 0, at most 1; 1 renders them all).
  double work_scale = 1.0;
};

// Reads the arguments after argv[1] ("burnin"). A bare positive number is the soak length. What is
// not taken as written leaves the defaults as they are and is named in `refused`, which the command
// refuses before anything runs.
BurninOptions parseBurninOptions(int argc, char** argv);

// Applies a "--load" list: all twelve load switches off, then each named block on; an unknown
// block is warned about on stderr (unless warn is false) and skipped. An empty list changes nothing.
void parseLoadBlocks(TestConfig& config, const std::string& blocks, bool warn = true);

// Whether any of the twelve load switches is on.
bool anyLoadSwitchOn(const TestConfig& config);

// The default configuration with the soak length, the load blocks and the heat keys (clamped).
TestConfig buildBurninConfig(const BurninOptions& options);

// The configuration's load blocks that are on, joined by "+" in the order compute, tensor,
// tensor_fp8, fp64, hbm, copy, rt, gfx, gemm, mma, mma_mem; "none" when none is.
std::string loadBlockNames(const TestConfig& config);

// Reads the arguments after argv[1] ("vram"); answers the refusal of the first it does not accept
// (an unknown argument, a value option without its value or with a value that is not a whole
// number from 0 to 2147483647), or nullopt.
std::optional<Refusal> parseVramOptions(int argc, char** argv, VramOptions& options);

// Copies the vram options into the configuration's vram fields.
void applyVramOptions(const VramOptions& options, TestConfig& config);

// Reads the arguments after argv[1] ("gfx"). A refused argument prints its one-line reason on
// stderr and answers false.
bool parseGfxOptions(int argc, char** argv, GfxCommand& command);

}  // namespace xk
