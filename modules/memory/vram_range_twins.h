// The range twins of the VRAM kernels (see hal/runtime/pattern_memory.h).
#pragma once

#include <string>

#include "hal/runtime/gpu_kernel.h"

namespace xk {

RangeTwinResult vramFillRanges(PatternMemory& mem, const void* args, const LaunchShape& shape, std::string* what);
RangeTwinResult vramVerifyRanges(PatternMemory& mem, const void* args, const LaunchShape& shape, std::string* what);
// Decides use_body and refused before it books wrong words or writes the complement, so neither
// outcome leaves a half-marched buffer. With a.segment 0 the body must run, because the twin
// divides by the segment length.
RangeTwinResult vramMarchRanges(PatternMemory& mem, const void* args, const LaunchShape& shape, std::string* what);
RangeTwinResult vramHammerRanges(PatternMemory& mem, const void* args, const LaunchShape& shape, std::string* what);
RangeTwinResult vramProbeRanges(PatternMemory& mem, const void* args, const LaunchShape& shape, std::string* what);

}  // namespace xk
