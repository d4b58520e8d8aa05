#include "rules/exact_kernels/fp16_kernel_rows.h"

namespace xk {

std::span<const Fp16PassportRow> fp16KernelPassports() {
  // The digests are those of the machine code the CUDA 13.0 toolkit makes of fp16ExactMma (and, on
  // the 90 row, of fp16ExactWgmma for sm_90a). The tests compare them with the digests of the
  // build's own machine code; nothing compares them at run time, where the confirmation rests on
  // the architecture and the binary and PTX versions.
  // No architecture has yet shown a reproduced fault with the software stack ruled out, nor asked
  // for the accumulating specials input.
  static constexpr Fp16PassportRow kRows[] = {
      {.arch = 80,
       .model_class = "ampere_ada",
       .sass_sha256 = "6cef732c4621421318191c1a3196fe7d2d893a450664320d04c0da593755944b",
       .cards = 2,
       .injection_seen = "planted corruptions caught on 2 cards",
       .specials_seen = "specials input answered as modelled on 2 cards",
       .models = "NVIDIA A100-SXM4-40GB|NVIDIA A100-PCIE-40GB"},
      {.arch = 86,
       .model_class = "ampere_ada",
       .sass_sha256 = "dc8280033aba00b842b9e0332086ed955f022d5acc1adad28eb670af20d3437d",
       .cards = 6,
       .injection_seen = "planted corruptions caught on 6 cards",
       .specials_seen = "specials input answered as modelled on 6 cards",
       .models = "NVIDIA GeForce RTX 3060|NVIDIA GeForce RTX 3060 Ti|NVIDIA GeForce RTX 3090|NVIDIA A40"},
      {.arch = 89,
       .model_class = "ampere_ada",
       .sass_sha256 = "dc8280033aba00b842b9e0332086ed955f022d5acc1adad28eb670af20d3437d",
       .cards = 4,
       .injection_seen = "planted corruptions caught on 4 cards",
       .specials_seen = "specials input answered as modelled on 4 cards",
       .models = "NVIDIA GeForce RTX 4090|NVIDIA L40S"},
      {.arch = 90,
       .model_class = "hopper_blackwell",
       .sass_sha256 = "8cfce20a18cf1c4f02d8bd83c75a6a1bf2a8806a6051b08dfacc63089d6d84f6",
       .cards = 3,
       .injection_seen = "planted corruptions caught on 3 cards",
       .specials_seen = "specials input answered as modelled on 3 cards",
       .wgmma_sass_sha256 = "e0195e292b67f739eef794fcb30bfc169fbac5b7c80d84c83c2b5f36d9287b82",
       .models = "NVIDIA H100 PCIe|NVIDIA H100 80GB HBM3|NVIDIA H100 NVL"},
      {.arch = 120,
       .model_class = "hopper_blackwell",
       .sass_sha256 = "650c452a2ea253ed65b87f51c38798f75ebcd0ad4e3912ebf7948a7b53e7b9ee",
       .cards = 2,
       .injection_seen = "planted corruptions caught on 2 cards",
       .specials_seen = "specials input answered as modelled on 2 cards",
       .models = "NVIDIA GeForce RTX 5090"},
  };
  return kRows;
}

}  // namespace xk
