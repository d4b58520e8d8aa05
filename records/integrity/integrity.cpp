#include "records/integrity/integrity.h"

#include <algorithm>
#include <iterator>

#include "core/bounded_json.h"
#include "core/local_store.h"
#include "core/secure_wipe.h"
#include "records/integrity/canonical_form.h"
#include "records/integrity/ed25519.h"
#include "records/part_digest.h"

namespace xk {

using nlohmann::json;

void sealRunDocument(json& doc, bool sign) {
  json integrity = json::object();
  integrity["canonical_algo"] = std::string(kCanonV3);
  integrity["hash"] = canonicalHash(doc, kCanonV3);
  integrity["hash_algo"] = "sha256";
  integrity["prev_hash"] = nullptr;
  doc["integrity"] = std::move(integrity);
  if (sign) signRunDocument(doc);
}

void signRunDocument(json& doc) {
  const Result<std::string> dir = dataDir();
  if (!dir.ok()) return;
  ReportSig material = readReportSig(*dir);
  signRunDocument(doc, material.cert, material.seed);
  secureWipe(material.seed);
}

void signRunDocument(json& doc, const std::string& cert, const std::string& seed) {
  if (cert.empty() || seed.empty()) return;
  if (!doc.is_object()) return;
  const auto integrity = doc.find("integrity");
  if (integrity == doc.end() || !integrity->is_object()) return;
  const auto hash = integrity->find("hash");
  if (hash == integrity->end() || !hash->is_string()) return;
  std::string sig = signatureText(seed, hash->get_ref<const std::string&>());
  if (sig.empty()) return;
  (*integrity)["signature"] = {{"alg", "ed25519"}, {"cert", cert}, {"key_id", "inst"}, {"sig", std::move(sig)}};
}

SealProblem uncheckableSeal(const json& doc) {
  using Kind = SealProblem::Kind;
  const auto text = [](const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); };
  if (!doc.is_object()) return {};
  const auto integrity = doc.find("integrity");
  if (integrity == doc.end() || !integrity->is_object()) return {};
  // The members a seal writes, and the digest a part file's writer adds beside it (which crash
  // recovery checks); anything else is a claim this build would pass over unchecked.
  static constexpr std::string_view kSealMembers[] = {"canonical_algo", "hash", "hash_algo", kPartDigestKey,
                                                      "prev_hash", "signature"};
  for (const auto& [name, value] : integrity->items()) {
    if (std::find(std::begin(kSealMembers), std::end(kSealMembers), name) == std::end(kSealMembers))
      return {Kind::unknown_member, text(json(name))};
  }
  const auto algo = integrity->find("hash_algo");
  if (algo == integrity->end()) return {Kind::no_hash_algo, ""};
  if (*algo != "sha256") return {Kind::hash_algo, text(*algo)};
  const auto signature = integrity->find("signature");
  if (signature != integrity->end() && signature->is_object()) {
    const auto alg = signature->find("alg");
    if (alg == signature->end()) return {Kind::no_signature_alg, ""};
    if (*alg != "ed25519") return {Kind::signature_alg, text(*alg)};
  }
  return {};
}

std::string verifyIntegrity(std::string_view json_text) {
  const json doc = parseJsonBounded(json_text);
  if (!doc.is_object()) return {};
  if (uncheckableSeal(doc).kind != SealProblem::Kind::none) return {};
  std::string algo(kCanonV3);
  const auto integrity = doc.find("integrity");
  if (integrity != doc.end() && integrity->is_object()) {
    const auto declared = integrity->find("canonical_algo");
    if (declared != integrity->end()) algo = declared->is_string() ? declared->get<std::string>() : std::string();
  }
  if (algo != kCanonV3 && algo != kCanonV2) return {};
  return canonicalHash(doc, algo);
}

bool sealHolds(std::string_view json_text) {
  const std::string stored = integrityHashOf(json_text);
  return !stored.empty() && verifyIntegrity(json_text) == stored;
}

std::string integrityHashOf(std::string_view json_text) {
  const json doc = parseJsonBounded(json_text);
  if (!doc.is_object()) return {};
  const auto integrity = doc.find("integrity");
  if (integrity == doc.end() || !integrity->is_object()) return {};
  const auto hash = integrity->find("hash");
  if (hash == integrity->end() || !hash->is_string()) return {};
  return hash->get<std::string>();
}

}  // namespace xk
