#include "modules/compute/fp16_kernel_passports.h"

namespace xk {

std::span<const Fp16PassportRow> fp16KernelPassports() {
  // No architecture has yet shown a reproduced fault with the software stack ruled out, nor asked
  // for the accumulating specials input.
  static constexpr Fp16PassportRow kRows[] = {
      {.arch = 80,
       .model_class = "ampere_ada",
       .cards = 2,
       .injection_seen = "planted corruptions caught on 2 cards",
       .specials_seen = "specials input answered as modelled on 2 cards",
       .models = "NVIDIA A100-SXM4-40GB|NVIDIA A100-PCIE-40GB"},
      {.arch = 86,
       .model_class = "ampere_ada",
       .cards = 6,
       .injection_seen = "planted corruptions caught on 6 cards",
       .specials_seen = "specials input answered as modelled on 6 cards",
       .models = "NVIDIA GeForce RTX 3060|NVIDIA GeForce RTX 3060 Ti|NVIDIA GeForce RTX 3090|NVIDIA A40"},
      {.arch = 89,
       .model_class = "ampere_ada",
       .cards = 4,
       .injection_seen = "planted corruptions caught on 4 cards",
       .specials_seen = "specials input answered as modelled on 4 cards",
       .models = "NVIDIA GeForce RTX 4090|NVIDIA L40S"},
      {.arch = 90,
       .model_class = "hopper_blackwell",
       .cards = 3,
       .injection_seen = "planted corruptions caught on 3 cards",
       .specials_seen = "specials input answered as modelled on 3 cards",
       .models = "NVIDIA H100 PCIe|NVIDIA H100 80GB HBM3|NVIDIA H100 NVL"},
      {.arch = 120,
       .model_class = "hopper_blackwell",
       .cards = 2,
       .injection_seen = "planted corruptions caught on 2 cards",
       .specials_seen = "specials input answered as modelled on 2 cards",
       .models = "NVIDIA GeForce RTX 5090"},
  };
  return kRows;
}

}  // namespace xk
