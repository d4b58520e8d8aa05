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

// The hash recomputed by the canonical form the document declares ("xk-canon-3" when it declares
// none); empty when the text is not a JSON object (or is too large or too deeply nested to read) or
// declares a form this program cannot recompute.
std::string verifyIntegrity(std::string_view json_text);

// The stored "integrity"."hash" text; empty when there is none or the text does not read.
std::string integrityHashOf(std::string_view json_text);

}  // namespace xk
