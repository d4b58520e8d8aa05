/*
 * Hashes bytes with SHA-256 by two routes: OpenSSL's EVP calls, and portable code that folds
 * 64-byte blocks into eight state words. Sha256Stream chooses its route in the constructor and
 * keeps it, since earlier pieces are not stored and could not be replayed on the other route. The
 * one-shot sha256 can fall back after a failed attempt because it still holds the whole input.
 */
#include "core/sha256.h"

#include <algorithm>
#include <cstring>

#include <openssl/evp.h>

namespace xk {
namespace {

constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// n must be 1 to 31, since 0 would shift by 32, which is undefined. The calls below use 2 to 25.
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void compress(uint32_t state[8], const uint8_t block[64]) {
  uint32_t w[64];
  for (int i = 0; i < 16; ++i) {
    // Each byte is cast before shifting, since one of 0x80 or more promoted to int would not fit
    // after << 24. Bytes 61 62 63 80 give 0x61626380.
    w[i] = uint32_t(block[4 * i]) << 24 | uint32_t(block[4 * i + 1]) << 16 | uint32_t(block[4 * i + 2]) << 8 |
           uint32_t(block[4 * i + 3]);
  }
  // Each word is built from words 2, 7, 15 and 16 places back, so they must be filled in ascending
  // order. Sums wrap modulo 2^32.
  for (int i = 16; i < 64; ++i) {
    uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  for (int i = 0; i < 64; ++i) {
    uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
    uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    // The order matters: going from h down to a, each variable takes its neighbour's old value
    // before that neighbour is overwritten.
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // The result is added to the old state, not stored over it, which chains each block to those
  // before it.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

}  // namespace

Sha256Portable::Sha256Portable()
    : m_state{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19},
      m_block{} {}

// Completes a waiting partial block, compresses whole blocks straight from the input, then keeps
// the rest, so m_used is 0 to 63 between calls. With 60 bytes waiting and 100 arriving, 4 complete
// the block, 64 are compressed directly and 32 are kept.
void Sha256Portable::update(const void* data, std::size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  m_total += size;
  if (m_used > 0) {
    const std::size_t take = std::min(size, sizeof m_block - m_used);
    std::memcpy(m_block + m_used, p, take);
    m_used += take;
    p += take;
    size -= take;
    // The input ran out before the block was full. Going on would set m_used to the remaining
    // size, 0, and lose the waiting bytes.
    if (m_used < sizeof m_block) return;
    compress(m_state, m_block);
    m_used = 0;
  }
  for (; size >= 64; p += 64, size -= 64) compress(m_state, p);
  if (size > 0) std::memcpy(m_block, p, size);
  m_used = size;
}

// The padding is compressed into m_state itself, so the object cannot take more data or be
// finished again afterwards.
Sha256Digest Sha256Portable::finish() {
  // Padding: 0x80, zeros to 56 mod 64, then the length in bits, big-endian.
  uint8_t tail[128] = {};
  std::memcpy(tail, m_block, m_used);
  tail[m_used] = 0x80;
  // The 0x80 byte and the 8-byte length need 9 bytes, so up to 55 waiting bytes fit one block and
  // 56 or more need two. For "abc", tail[3] is 0x80, bits is 24 and tail[63] is 0x18.
  const std::size_t tail_len = m_used < 56 ? 64 : 128;
  const uint64_t bits = m_total * 8;
  for (int i = 0; i < 8; ++i) tail[tail_len - 1 - i] = uint8_t(bits >> (8 * i));
  compress(m_state, tail);
  if (tail_len == 128) compress(m_state, tail + 64);

  Sha256Digest out{};
  for (int i = 0; i < 8; ++i) {
    out[4 * i] = uint8_t(m_state[i] >> 24);
    out[4 * i + 1] = uint8_t(m_state[i] >> 16);
    out[4 * i + 2] = uint8_t(m_state[i] >> 8);
    out[4 * i + 3] = uint8_t(m_state[i]);
  }
  return out;
}

Sha256Digest sha256Portable(std::string_view bytes) {
  Sha256Portable h;
  h.update(bytes.data(), bytes.size());
  return h.finish();
}

struct Sha256Stream::Impl {
  EVP_MD_CTX* ctx = nullptr;  // null: the portable state answers
  Sha256Portable portable;
  // Freeing a null context does nothing, so the portable route needs no test here.
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256Stream::Sha256Stream() : m_impl(std::make_unique<Impl>()) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1) {
    // Impl receives the context only once it is initialised, so a non-null ctx is enough for
    // update and finish to choose the route.
    m_impl->ctx = ctx;
  } else {
    EVP_MD_CTX_free(ctx);
  }
}

// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares that type.
Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::update(const void* data, std::size_t size) {
  if (size == 0) return;
  // An update of an initialised SHA-256 context only copies and compresses; it has no failure.
  if (m_impl->ctx != nullptr) {
    EVP_DigestUpdate(m_impl->ctx, data, size);
  } else {
    m_impl->portable.update(data, size);
  }
}

Sha256Digest Sha256Stream::finish() {
  if (m_impl->ctx == nullptr) return m_impl->portable.finish();
  Sha256Digest out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(m_impl->ctx, out.data(), &len);
  return out;
}

std::array<uint8_t, 32> sha256(std::string_view bytes) {
  Sha256Digest out{};
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr) == 1 && len == out.size()) {
    return out;
  }
  return sha256Portable(bytes);
}

std::string sha256Hex(const Sha256Digest& digest) {
  static const char kHex[] = "0123456789abcdef";
  std::string text(64, '0');
  for (size_t i = 0; i < digest.size(); ++i) {
    // At i = 1 the byte 0xa7 writes 'a' to text[2] and '7' to text[3].
    text[2 * i] = kHex[digest[i] >> 4];
    text[2 * i + 1] = kHex[digest[i] & 0xf];
  }
  return text;
}

std::string sha256Hex(std::string_view bytes) { return sha256Hex(sha256(bytes)); }

}  // namespace xk
