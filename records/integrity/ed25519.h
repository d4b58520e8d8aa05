// Ed25519 signing from a 32-byte seed given as 64 hex digits, key ids and signature checks.
// Seeds and secret keys are wiped from memory right after use; nothing here prints or logs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace xk {

inline constexpr std::size_t kEd25519SeedBytes = 32;
inline constexpr std::size_t kEd25519PublicKeyBytes = 32;
inline constexpr std::size_t kEd25519SignatureBytes = 64;

// The 64-byte signature of message; no bytes when the seed is not exactly 32 bytes of hex.
std::vector<uint8_t> signMessage(std::string_view seed_hex, std::string_view message);
// The same as base64url without "=" (86 characters); empty when the seed is unusable.
std::string signatureText(std::string_view seed_hex, std::string_view message);
// The public key of the seed in lower-case hex; empty when the seed is unusable.
std::string publicKeyFromSeed(std::string_view seed_hex);
// The first 16 hex digits of the SHA-256 of the 32 raw key bytes; empty unless the key is 32 bytes of hex.
std::string keyIdOf(std::string_view public_key_hex);

// True when signature (64 bytes) is a valid Ed25519 signature of message by public_key (32 bytes).
bool ed25519Verify(const std::vector<uint8_t>& public_key, std::string_view message,
                   const std::vector<uint8_t>& signature);

}  // namespace xk
