// `verify <run file> [--strict]`: the offline tamper check of a stored run record. Exit 0 authentic,
// 2 edited or a signature that does not verify, 3 cannot be verified.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "records/integrity/integrity.h"
#include "records/integrity/signed_token.h"

namespace xk {

struct VerifyOutcome {
  bool is_object = false;          // the text parses as a JSON object
  bool has_stored_hash = false;    // "integrity"."hash" is not empty
  SealProblem seal_problem;        // what of the integrity block this build cannot check
  bool hash_matches = false;
  bool signed_ = false;            // "integrity"."signature" is an object
  bool signature_valid = false;
  bool algorithm_unknown = false;  // the declared canonical form cannot be recomputed
  bool root_unknown = false;       // the certificate is under an authority this build does not carry
  bool canon_float_clash = false;  // a string value is spelled like a canonical number
  std::string stored_hash;
  std::string recomputed_hash;
  std::string declared_algorithm;  // "canonical_algo" as compact JSON; only when algorithm_unknown
};

// The run document as JSON text: the CBOR file, else the file's JSON text when it holds an object;
// empty when neither.
std::string readRunText(const std::string& path);
// The same; *refusal as loadRunJson's (cbor_document.h), for the CBOR form or the JSON text.
std::string readRunText(const std::string& path, std::string& refusal);

// The checks in order, each stopping at its first failure; the signature is checked against keys.
VerifyOutcome checkRunText(const std::string& text, const TrustedKeys& keys);

// A string value of the document (shorter than 40 bytes) that is wholly a canonical number's text,
// "-?d.dddddddddddddde[+-]d+"; member names are not looked at.
bool hasCanonicalFloatText(const nlohmann::json& document);

int verifyExitCode(const VerifyOutcome& outcome, bool strict);

// The command; argv[1] is "verify".
int runVerify(int argc, char** argv);

}  // namespace xk
