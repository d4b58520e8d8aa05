// Signed tokens ("<payload>.<signature>", both base64url without "=") and the check of a report
// signature: the certificate token against a trusted authority key, then the document's signature
// against the installation key the certificate names.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace xk {

// Authority public keys in hex; an empty entry never matches.
using TrustedKeys = std::array<std::string_view, 2>;
// The authority key this build carries (a build setting, XK_REPORT_AUTHORITY_KEY), then an empty slot.
extern const TrustedKeys kTrustedKeys;

struct SignedToken {
  std::string payload_text;        // the payload part, still encoded: the bytes the signature covers
  std::vector<uint8_t> signature;  // empty when the signature part does not decode
  nlohmann::json payload;          // not an object when the payload does not decode or parse
};

struct TokenClaims {
  bool valid = false;
  std::string kind;
  std::string inst_pub;
};

// The trusted key a token payload names by its "key_id" (the key id of the key); a payload that is
// not an object or has no "key_id" means the first entry. None when no non-empty entry matches or
// "key_id" is not a string.
std::optional<std::string_view> findTrustedKey(const nlohmann::json& payload, const TrustedKeys& keys);

// Splits at the first "."; a text without one gives an empty token.
SignedToken parseSignedToken(std::string_view token);

// Valid, with the payload's "kind" and "inst_pub" strings, only when the payload is an object and its
// signature checks against the trusted key it names.
TokenClaims checkSignedToken(const SignedToken& token, const TrustedKeys& keys);

inline constexpr int kReportSigGood = 0;
inline constexpr int kReportSigBad = 1;
inline constexpr int kReportSigUnknownAuthority = 2;

// kReportSigGood when cert is a valid "cert" token whose "inst_pub" key made signature_text over
// message; kReportSigUnknownAuthority when the certificate names an authority key this build does
// not carry; kReportSigBad otherwise.
int verifyReportSignature(std::string_view cert, std::string_view signature_text, std::string_view message,
                          const TrustedKeys& keys);

}  // namespace xk
