// Fixed key material for the signature tests. Never used outside tests.
#pragma once

#include <string>

#include "records/integrity/ed25519.h"
#include "records/integrity/signed_token.h"
#include "records/integrity/text_encoding.h"

namespace xk::test {

// The authority that issues certificates, and one installation.
inline const std::string kAuthoritySeed = "1f1e1d1c1b1a191817161514131211100f0e0d0c0b0a09080706050403020100";
inline const std::string kInstallSeed = "a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90";
inline const std::string kOtherSeed = "0000000000000000000000000000000000000000000000000000000000000001";

// A signed token over the JSON payload text, made the way the authority makes one.
inline std::string makeToken(const std::string& seed, const std::string& payload_json) {
  const std::string payload = base64UrlEncode(payload_json);
  return payload + "." + signatureText(seed, payload);
}

// A report certificate for the installation key, naming the authority key by its id.
inline std::string makeCert(const std::string& authority_seed = kAuthoritySeed) {
  const std::string payload = std::string("{\"inst_pub\":\"") + publicKeyFromSeed(kInstallSeed) +
                              "\",\"key_id\":\"" + keyIdOf(publicKeyFromSeed(kAuthoritySeed)) +
                              "\",\"kind\":\"cert\"}";
  return makeToken(authority_seed, payload);
}

}  // namespace xk::test
