// Which device code of a kernel an NVIDIA card loads, as the CUDA driver chooses it, from the
// architectures the code was built for. The simulated runtime answers launches and kernel
// attributes from this choice, so a card the build has no code for refuses the kernel with "no
// kernel image" exactly where a real one would.
//
// Architectures are written as the build writes them (cudaArchitectures()): entries separated by
// spaces or ';', each a number (10 x major + minor) with an optional 'a' (that architecture only)
// or 'f' (its family: the same major, this minor or a later one) and "-real" (machine code),
// "-virtual" (PTX) or nothing (both): "75-real 86-real 90a-real 120-virtual".
//
// The choice:
// - machine code runs on a card of the same major whose minor is the code's or later (sm_86 code
//   on an 8.9 card; sm_120 code on a 12.1 card), 'a' code only on its own architecture; of
//   several, the newest;
// - with no machine code that runs, the driver compiles PTX: the newest PTX of the card's
//   architecture or older ('a' PTX only for its own architecture, 'f' PTX for its family);
// - CUDA_FORCE_PTX_JIT=1 makes the driver ignore machine code: PTX or nothing.
// Code compiled from PTX is described as machine code of the card's own architecture, made from
// that PTX.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace xk {

struct CudaImage {
  int arch = 0;          // 10 x major + minor
  char variant = 0;      // 0, 'a' or 'f'
  bool ptx = false;      // PTX (virtual architecture) rather than machine code
};

// The entries of an architecture text; entries that name no architecture ("all", "native",
// mistyped ones) are left out.
std::vector<CudaImage> parseCudaArchitectures(std::string_view text);

// What a card runs, in the terms of the runtime's function attributes.
struct LoadedImage {
  int binary_version = 0;  // the architecture of the code that runs
  int ptx_version = 0;     // the PTX architecture it was made from
  bool compiled_from_ptx = false;
};

// The code a card of compute capability major.minor loads; empty when there is none.
std::optional<LoadedImage> loadKernelImage(const std::vector<CudaImage>& images, int major, int minor,
                                           bool force_ptx_jit);

// The driver's reading of CUDA_FORCE_PTX_JIT's value (null when unset): a non-zero number forces
// compilation from PTX.
bool forcesPtxJit(const char* value);

}  // namespace xk
