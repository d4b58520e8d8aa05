#include "records/integrity/signed_token.h"

#include "report_authority.h"
#include "core/bounded_json.h"
#include "records/integrity/ed25519.h"
#include "records/integrity/text_encoding.h"

namespace xk {

using nlohmann::json;

const TrustedKeys kTrustedKeys = {XK_REPORT_AUTHORITY_KEY, ""};

std::optional<std::string_view> findTrustedKey(const json& payload, const TrustedKeys& keys) {
  if (!payload.is_object() || !payload.contains("key_id")) {
    if (keys[0].empty()) return std::nullopt;
    return keys[0];
  }
  const json& id = payload["key_id"];
  if (!id.is_string()) return std::nullopt;
  for (std::string_view key : keys) {
    if (!key.empty() && keyIdOf(key) == id.get_ref<const std::string&>()) return key;
  }
  return std::nullopt;
}

SignedToken parseSignedToken(std::string_view token) {
  SignedToken out;
  const std::size_t dot = token.find('.');
  if (dot == std::string_view::npos) return out;
  out.payload_text = std::string(token.substr(0, dot));
  std::vector<uint8_t> payload_bytes;
  if (base64UrlDecode(out.payload_text, payload_bytes)) {
    out.payload = parseJsonBounded(
        std::string_view(reinterpret_cast<const char*>(payload_bytes.data()), payload_bytes.size()));
  }
  if (!base64UrlDecode(token.substr(dot + 1), out.signature)) out.signature.clear();
  return out;
}

TokenClaims checkSignedToken(const SignedToken& token, const TrustedKeys& keys) {
  TokenClaims claims;
  if (!token.payload.is_object()) return claims;
  const auto key = findTrustedKey(token.payload, keys);
  if (!key) return claims;
  std::vector<uint8_t> key_bytes;
  if (!hexDecode(*key, key_bytes) || key_bytes.size() != kEd25519PublicKeyBytes) return claims;
  if (token.signature.size() != kEd25519SignatureBytes) return claims;
  if (!ed25519Verify(key_bytes, token.payload_text, token.signature)) return claims;
  // A member of another type reads as absent.
  const auto text = [&](const char* name) {
    const auto it = token.payload.find(name);
    return it != token.payload.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  claims.kind = text("kind");
  claims.inst_pub = text("inst_pub");
  claims.valid = true;
  return claims;
}

int verifyReportSignature(std::string_view cert, std::string_view signature_text, std::string_view message,
                          const TrustedKeys& keys) {
  const SignedToken token = parseSignedToken(cert);
  if (token.payload.is_object() && !findTrustedKey(token.payload, keys)) return kReportSigUnknownAuthority;
  const TokenClaims claims = checkSignedToken(token, keys);
  if (!claims.valid || claims.kind != "cert" || claims.inst_pub.empty()) return kReportSigBad;
  std::vector<uint8_t> inst_key;
  if (!hexDecode(claims.inst_pub, inst_key) || inst_key.size() != kEd25519PublicKeyBytes) return kReportSigBad;
  std::vector<uint8_t> signature;
  if (!base64UrlDecode(signature_text, signature) || signature.size() != kEd25519SignatureBytes) {
    return kReportSigBad;
  }
  return ed25519Verify(inst_key, message, signature) ? kReportSigGood : kReportSigBad;
}

}  // namespace xk
