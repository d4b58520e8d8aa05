// What a context of the simulated driver offers a range profiler library loaded beside the
// program: the card's memory partitions and their DRAM read counters. Every context
// handle the simulated driver hands out (cuCtxGetCurrent, cuCtxCreate) points at one of these, so a
// profiler built for the simulated card reaches the card through the context, as the vendor's
// profiler reaches the card through its driver. Plain C, so that a library built apart can use it.
#pragma once

#include <stdint.h>

extern "C" {

// "xksimprf" in ASCII: a context handle that does not start with it is not the simulated driver's.
#define XK_SIM_PROFILER_PORT_MAGIC 0x78'6b'73'69'6d'70'72'66ull

struct XkSimProfilerPort {
  uint64_t magic;
  void* card;
  int (*partition_count)(void* card);
  // Copies the first `count` partitions' DRAM read bytes since the card was made (only launches
  // whose kernels declare their reads are counted); answers how many it copied.
  int (*dram_read_bytes)(void* card, double* per_partition, int count);
};

}  // extern "C"
