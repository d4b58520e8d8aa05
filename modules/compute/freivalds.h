// Freivalds' modular probe of the C4 answers of the exact FP16 check. C4 inputs are integers scaled
// by powers of two, so their product is exact and can be verified without any instruction model:
// C*r is compared with A*(B*r) for a random vector r, all modulo a prime p below 2^61. A wrong row
// passes one probe with probability at most 1/p.
#pragma once

#include <cstdint>
#include <vector>

namespace xk {

inline constexpr uint64_t kFreivaldsPrime = 0x1FFFFFFFFFFFFFFFULL;  // 2^61 - 1
inline constexpr uint64_t kFreivaldsTag = 0x4652564c00000000ULL;    // "FRVL", the probe's key

struct FreivaldsSetup {
  int n = 0;
  uint64_t p = 0;
  std::vector<double> row_scale;  // a power of two per row of A
  std::vector<double> col_scale;  // a power of two per column of B
  std::vector<uint64_t> a_mod;    // A' = diag(row_scale) A, mod p, row-major
  std::vector<uint64_t> b_mod;    // B' = B diag(col_scale), mod p, row-major
  double bound = 0;               // K = n max|A'| max|B'|
};

struct FreivaldsResult {
  uint64_t seed = 0;
  uint64_t nonfinite = 0;      // card words that are infinite or NaN
  uint64_t non_integer = 0;    // scaled card words that are not integers
  uint64_t out_of_bound = 0;   // scaled card words above K
  uint64_t rows_mismatched = 0;
  int64_t first_row = -1;

  // Any count makes the answer rejected.
  bool rejected() const { return nonfinite || non_integer || out_of_bound || rows_mismatched; }
};

// Deterministic Miller-Rabin for any 64-bit value below 2^64 (bases 2 to 37).
bool isPrime61(uint64_t a);

// One power of two per row of an n x n FP16 matrix (row-major) that makes the row integral; a row of
// zeros gets 1. Throws std::invalid_argument("Freivalds: an input is not finite").
std::vector<double> freivaldsRowScales(int n, const std::vector<uint16_t>& matrix);

// Throws std::invalid_argument with the whole message when p is not a prime in [3, 2^61), an input
// is not finite, a scaled input is not an integer below 2^53, or K is too large for the prime.
FreivaldsSetup prepareFreivalds(const std::vector<uint16_t>& a, const std::vector<uint16_t>& bt, int n, uint64_t p);

// Probes the card's answer (n*n floats, row-major) with the vector drawn from `seed`. Never fails:
// what it cannot use it counts.
FreivaldsResult freivaldsProbe(const FreivaldsSetup& setup, const std::vector<float>& card, uint64_t seed);

// Whether the probe notices a difference planted in a copy of the answer, in its first row that
// equals the prediction (true when no row does).
bool freivaldsSeesPlant(const FreivaldsSetup& setup, const std::vector<float>& card,
                        const std::vector<uint32_t>& predicted);

}  // namespace xk
