#include "records/integrity/ed25519.h"

#include <sodium.h>

#include "core/sha256.h"
#include "records/integrity/text_encoding.h"

namespace xk {
namespace {

bool sodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// A key pair derived from a hex seed; every secret byte is wiped when it goes out of scope.
class KeyPair {
 public:
  explicit KeyPair(std::string_view seed_hex) {
    if (!sodiumReady()) return;
    unsigned char seed[crypto_sign_SEEDBYTES];
    if (hexDecodeExact(seed_hex, seed, sizeof seed)) {
      m_ok = crypto_sign_seed_keypair(m_public, m_secret, seed) == 0;
    }
    sodium_memzero(seed, sizeof seed);
  }
  ~KeyPair() { sodium_memzero(m_secret, sizeof m_secret); }
  KeyPair(const KeyPair&) = delete;
  KeyPair& operator=(const KeyPair&) = delete;

  bool ok() const { return m_ok; }
  const unsigned char* publicKey() const { return m_public; }
  const unsigned char* secretKey() const { return m_secret; }

 private:
  bool m_ok = false;
  unsigned char m_public[crypto_sign_PUBLICKEYBYTES] = {};
  unsigned char m_secret[crypto_sign_SECRETKEYBYTES] = {};
};

static_assert(crypto_sign_SEEDBYTES == kEd25519SeedBytes);
static_assert(crypto_sign_PUBLICKEYBYTES == kEd25519PublicKeyBytes);
static_assert(crypto_sign_BYTES == kEd25519SignatureBytes);

}  // namespace

std::vector<uint8_t> signMessage(std::string_view seed_hex, std::string_view message) {
  KeyPair keys(seed_hex);
  if (!keys.ok()) return {};
  std::vector<uint8_t> sig(crypto_sign_BYTES);
  if (crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                           message.size(), keys.secretKey()) != 0) {
    return {};
  }
  return sig;
}

std::string signatureText(std::string_view seed_hex, std::string_view message) {
  const std::vector<uint8_t> sig = signMessage(seed_hex, message);
  if (sig.size() != kEd25519SignatureBytes) return {};
  return base64UrlEncode(sig);
}

std::string publicKeyFromSeed(std::string_view seed_hex) {
  KeyPair keys(seed_hex);
  if (!keys.ok()) return {};
  return hexEncode(keys.publicKey(), crypto_sign_PUBLICKEYBYTES);
}

std::string keyIdOf(std::string_view public_key_hex) {
  uint8_t key[kEd25519PublicKeyBytes];
  if (!hexDecodeExact(public_key_hex, key, sizeof key)) return {};
  return sha256Hex(std::string_view(reinterpret_cast<const char*>(key), sizeof key)).substr(0, 16);
}

bool ed25519Verify(const std::vector<uint8_t>& public_key, std::string_view message,
                   const std::vector<uint8_t>& signature) {
  if (!sodiumReady()) return false;
  if (public_key.size() != kEd25519PublicKeyBytes || signature.size() != kEd25519SignatureBytes) return false;
  return crypto_sign_verify_detached(signature.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), public_key.data()) == 0;
}

}  // namespace xk
