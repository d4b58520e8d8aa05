// The passports of the exact FP16 kernel: one row per architecture on which its machine code was
// confirmed. Only the fields other parts of the program read so far are held.
#pragma once

#include <cstdint>
#include <span>

namespace xk {

struct Fp16PassportRow {
  int32_t arch;  // SM code, such as 86
  // Evidence that a reproduced exact FP16 finding with its software stack ruled out was seen on a
  // faulty card of this architecture; empty when none. Only emptiness is tested.
  const char* fault_seen;
};

// Rows for 80, 86, 89, 90 and 120, in that order.
std::span<const Fp16PassportRow> fp16KernelPassports();

}  // namespace xk
