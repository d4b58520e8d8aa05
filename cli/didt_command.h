// The internal `didt` command: the di/dt burn on one NVIDIA card with every knob on the command
// line, its rung table and a verdict. It writes no run record, journal or telemetry stream; its
// only file is the optional JSON-lines trace.
#pragma once

#include <cstdint>
#include <string>

#include "modules/pulse/didt_burn.h"

namespace xk {

struct DidtCommandOptions {
  DidtOptions burn;
  int32_t gpu = 0;
  double freq_hi_hz = 50000;
  double freq_lo_hz = 200;
  std::string load_name;
  bool help = false;
};

// Reads the options from argv[2] on. Answers the first refused argument (an unknown one, or an
// option whose value is missing or breaks its rule), or null. Number options must be finite and
// "--didt-steps" at most 100000.
const char* parseDidtOptions(int argc, char** argv, DidtCommandOptions& options);

// One cell of the rung table ("-" for an empty one).
std::string didtFreqCell(const DidtRung& rung);

// The command: the exit code (0 the sweep completed, 2 the card stopped answering, 3 refused, failed
// to start or cut short).
int runDidt(int argc, char** argv);

}  // namespace xk
