// The range profiler's libraries as loadProfilerLibraries opened them: CUPTI (the target side,
// which drives the card's counters) and the Perf SDK host library (configuration images, counter
// data layout, metric evaluation), each reached by the name it was loaded under.
#pragma once

namespace xk {

enum class ProfilerLibrary { cupti, nvperf_host, nvperf_target };

// An entry point of one of the profiler libraries; null before loadProfilerLibraries succeeded or
// when the library lacks it.
void* profilerSymbol(ProfilerLibrary library, const char* symbol);

}  // namespace xk
