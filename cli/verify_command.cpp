#include "cli/verify_command.h"

#include <cstdio>
#include <fstream>
#include <regex>
#include <vector>

#include "core/bounded_json.h"
#include "core/texts.h"
#include "records/cbor_document.h"
#include "records/integrity/integrity.h"

namespace xk {

namespace {

using nlohmann::json;

constexpr const char* kUsage = "verify needs a run.json path: quenvale verify <path> [--strict]\n";

std::string stringMember(const json& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// The line of an integrity block this build cannot check: the path, then the value the kind names.
const char* sealProblemKey(SealProblem::Kind kind) {
  switch (kind) {
    case SealProblem::Kind::unknown_member: return "cli.verify.unknown_member";
    case SealProblem::Kind::no_hash_algo: return "cli.verify.no_hash_algo";
    case SealProblem::Kind::hash_algo: return "cli.verify.hash_algo";
    case SealProblem::Kind::no_signature_alg: return "cli.verify.no_signature_alg";
    case SealProblem::Kind::signature_alg:
    case SealProblem::Kind::none: break;
  }
  return "cli.verify.signature_alg";
}

}  // namespace

std::string readRunText(const std::string& path) {
  std::string refusal;
  return readRunText(path, refusal);
}

std::string readRunText(const std::string& path, std::string& refusal) {
  std::string text = loadRunJson(path, refusal);
  if (!text.empty() || !refusal.empty()) return text;
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  if (!file) return "";
  const std::streamoff size = file.tellg();
  if (size < 0 || static_cast<uint64_t>(size) > kMaxDocumentBytes) return "";
  std::string bytes(static_cast<size_t>(size), '\0');
  file.seekg(0);
  file.read(bytes.data(), size);
  bytes.resize(static_cast<size_t>(file.gcount()));
  std::string why;
  const json doc = parseJsonBounded(bytes, why);
  if (isContentRefusal(why)) refusal = why;
  if (!doc.is_object()) return "";
  return doc.dump(2, ' ', false, json::error_handler_t::replace);
}

bool hasCanonicalFloatText(const json& document) {
  static const std::regex kCanonical("-?[0-9]\\.[0-9]{14}e[+-][0-9]+");
  std::vector<const json*> stack{&document};
  while (!stack.empty()) {
    const json* v = stack.back();
    stack.pop_back();
    if (v->is_array() || v->is_object()) {
      for (const json& child : *v) stack.push_back(&child);
    } else if (v->is_string()) {
      const std::string& s = v->get_ref<const std::string&>();
      if (s.size() < 40 && std::regex_match(s, kCanonical)) return true;
    }
  }
  return false;
}

VerifyOutcome checkRunText(const std::string& text, const TrustedKeys& keys) {
  VerifyOutcome o;
  const json doc = parseJsonBounded(text);
  o.is_object = doc.is_object();
  if (!o.is_object) return o;
  o.stored_hash = integrityHashOf(text);
  o.has_stored_hash = !o.stored_hash.empty();
  if (!o.has_stored_hash) return o;
  o.seal_problem = uncheckableSeal(doc);
  if (o.seal_problem.kind != SealProblem::Kind::none) return o;
  const json& integrity = doc["integrity"];
  o.recomputed_hash = verifyIntegrity(text);
  o.algorithm_unknown = o.recomputed_hash.empty();
  if (o.algorithm_unknown) {
    auto algo = integrity.find("canonical_algo");
    if (algo != integrity.end()) o.declared_algorithm = algo->dump(-1, ' ', false, json::error_handler_t::replace);
    return o;
  }
  o.hash_matches = o.stored_hash == o.recomputed_hash;
  if (!o.hash_matches) return o;
  auto signature = integrity.find("signature");
  o.signed_ = signature != integrity.end() && signature->is_object();
  if (!o.signed_) return o;
  o.canon_float_clash = hasCanonicalFloatText(doc);
  if (o.canon_float_clash) return o;
  const int r = verifyReportSignature(stringMember(*signature, "cert"), stringMember(*signature, "sig"), o.stored_hash,
                                      keys);
  o.signature_valid = r == kReportSigGood;
  o.root_unknown = r == kReportSigUnknownAuthority;
  return o;
}

int verifyExitCode(const VerifyOutcome& o, bool strict) {
  if (!o.has_stored_hash || o.seal_problem.kind != SealProblem::Kind::none || o.algorithm_unknown) return 3;
  if (!o.hash_matches) return 2;
  if (o.signed_) return o.root_unknown ? 3 : o.signature_valid ? 0 : 2;
  return strict ? 2 : 0;
}

int runVerify(int argc, char** argv) {
  bool strict = false;
  const char* path = nullptr;
  for (int i = 2; i < argc; ++i) {
    if (std::string(argv[i]) == "--strict")
      strict = true;
    else if (path == nullptr)
      path = argv[i];
  }
  if (path == nullptr) {
    std::fputs(kUsage, stderr);
    return 3;
  }
  std::string refusal;
  const std::string text = readRunText(path, refusal);
  if (!refusal.empty()) {
    std::fprintf(stderr, "verify: cannot read %s: %s\n", path, refusal.c_str());
    return 3;
  }
  if (text.empty()) {
    std::fprintf(stderr, "verify: cannot open or decode %s (expects a run artifact: CBOR, or the same document as JSON)\n",
                 path);
    return 3;
  }
  const VerifyOutcome o = checkRunText(text, kTrustedKeys);
  if (!o.is_object) {
    std::fprintf(stderr, "verify: %s is not valid run.json (cannot canonicalize)\n", path);
    return 3;
  }
  if (!o.has_stored_hash) {
    std::fprintf(stderr, "verify: %s has no integrity block -- cannot verify\n", path);
  } else if (o.seal_problem.kind != SealProblem::Kind::none) {
    std::fprintf(stderr, tr(sealProblemKey(o.seal_problem.kind)), path, o.seal_problem.value.c_str());
    std::fputc('\n', stderr);
  } else if (o.algorithm_unknown) {
    std::fprintf(stderr, "verify: %s declares canonical form %s, which this build cannot recompute -- cannot verify\n",
                 path, o.declared_algorithm.c_str());
  } else if (!o.hash_matches) {
    std::fprintf(stderr, "verify: TAMPERED -- stored %s != recomputed %s (the report was edited)\n",
                 o.stored_hash.c_str(), o.recomputed_hash.c_str());
  } else if (o.signed_ && o.canon_float_clash) {
    std::fprintf(stderr, "%s\n", tr("cli.verify.canon_float"));
  } else if (o.signed_ && o.signature_valid) {
    std::printf("verify: OK -- integrity intact AND signature valid (sha256 %s)\n", o.recomputed_hash.c_str());
  } else if (o.signed_ && o.root_unknown) {
    std::fprintf(stderr,
                 "verify: integrity intact, but the signature is under a Quenvale root this build does not carry -- "
                 "cannot check it\n");
  } else if (o.signed_) {
    std::fprintf(stderr, "verify: signature INVALID (cert/sig did not verify against the Quenvale root)\n");
  } else if (strict) {
    std::fprintf(stderr, "verify: integrity intact but UNSIGNED (no L3 signature) -- fails --strict\n");
  } else {
    std::printf("verify: OK -- integrity intact (sha256 %s)\n", o.recomputed_hash.c_str());
  }
  return verifyExitCode(o, strict);
}

}  // namespace xk
