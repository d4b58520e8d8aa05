// The seal of a run document: its "integrity" member, holding the canonical hash of the rest of the
// document and, when the local store holds signing material, an Ed25519 signature over that hash.
//
//   "integrity": {"canonical_algo": "xk-canon-3", "hash": <64 hex>, "hash_algo": "sha256",
//                 "prev_hash": null,
//                 "signature": {"alg": "ed25519", "cert": <certificate token>, "key_id": "inst",
//                               "sig": <base64url, 86 characters>}}   (signed documents only)
//
// The document must be complete and its strings sanitised (sanitizeStringValues) before the seal;
// nothing may change it afterwards except sealing it again.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace xk {

// Replaces any "integrity" member (and so any earlier signature) by a fresh seal of the document,
// which must be a JSON object; signs it when sign is set and signing material is present.
void sealRunDocument(nlohmann::json& doc, bool sign);

// Adds the signature to a sealed document when the local store's "report_sig" holds a certificate
// and a 32-byte seed; otherwise leaves the document as it is, silently. The seed is wiped after use.
void signRunDocument(nlohmann::json& doc);
// The same with the signing material given; cert and seed are the two lines of "report_sig".
void signRunDocument(nlohmann::json& doc, const std::string& cert, const std::string& seed);

// What in the document's "integrity" object this build cannot check: a member neither a seal nor a
// part file's writer writes (a damaged or unknown key), no "hash_algo", a "hash_algo" other than
// "sha256", or a signature object without "alg" or whose "alg" is not "ed25519". The first found,
// in that order; `value` is the member's name or the declared value as compact JSON ("\"hash_alg0\"",
// "\"md5\""; empty for a missing one).
struct SealProblem {
  enum class Kind { none, unknown_member, no_hash_algo, hash_algo, no_signature_alg, signature_alg };
  Kind kind = Kind::none;
  std::string value;
};
// None when there is no "integrity" object; the canonical form is not looked at here.
SealProblem uncheckableSeal(const nlohmann::json& doc);

// The hash recomputed by the canonical form the document declares ("xk-canon-3" when it declares
// none); empty when the text is not a JSON object (or is too large or too deeply nested to read),
// declares a form this program cannot recompute, or holds a seal it cannot check (uncheckableSeal).
std::string verifyIntegrity(std::string_view json_text);

// Whether the document carries a hash and it is the one recomputed: what may be sent or handed on.
bool sealHolds(std::string_view json_text);

// The stored "integrity"."hash" text; empty when there is none or the text does not read.
std::string integrityHashOf(std::string_view json_text);

}  // namespace xk
