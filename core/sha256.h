// SHA-256 (FIPS 180-4). Digests go through OpenSSL's libcrypto, which uses the CPU's SHA
// instructions where the processor has them; when libcrypto cannot give a SHA-256 context the
// portable implementation below answers instead. Both give the same digests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace xk {

using Sha256Digest = std::array<uint8_t, 32>;

std::array<uint8_t, 32> sha256(std::string_view bytes);

// 64 lower-case hex digits of the digest, high nibble first.
std::string sha256Hex(std::string_view bytes);
std::string sha256Hex(const Sha256Digest& digest);

// A message hashed in pieces: update() any number of times, then finish() once. The digest equals
// sha256() of the pieces joined.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void update(const void* data, std::size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  Sha256Digest finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

// The portable implementation alone, without libcrypto.
class Sha256Portable {
 public:
  Sha256Portable();
  void update(const void* data, std::size_t size);
  Sha256Digest finish();

 private:
  uint32_t m_state[8];
  uint8_t m_block[64];
  std::size_t m_used = 0;  // bytes waiting in m_block
  uint64_t m_total = 0;    // bytes seen
};

Sha256Digest sha256Portable(std::string_view bytes);

}  // namespace xk
