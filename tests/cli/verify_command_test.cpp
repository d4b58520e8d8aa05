/*
 * Runs the `verify` checks at two levels: first in process, where the trusted keys are passed in,
 * then through the real program, where exit code and messages count. The fixtures build on each
 * other: `runDocument` seals a small record with its hash, and `signedDocument` adds a signature
 * and a certificate made by the Python script. Most cases then edit a finished record, so the
 * stored hash or signature belongs to the text before the edit. Exit code 0 means verified, 2
 * means a check failed, and 3 means the check could not be carried out.
 */
#include "cli/verify_command.h"

#include <gtest/gtest.h>

#include <fstream>

#include "records/integrity/ed25519.h"
#include "records/integrity/integrity.h"
#include "tests/support/run_capture.h"
#include "tests/support/run_files.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace xk::verify_command_test {
namespace {

using nlohmann::json;

// A throw-away authority and installation, signed in Python (python3-nacl).
constexpr const char* kRootSeed = "5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e";
constexpr const char* kInstallSeed = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Runs the Python script and hands back what it printed, so that the C++ checks meet keys and
// signatures made by a second implementation. A failed run is recorded with EXPECT, since ASSERT
// cannot be used in a function that returns a value; the caller then goes on with whatever text
// came out.
std::string crosscheck(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {XK_TEST_PYTHON, std::string(XK_SOURCE_DIR) + "/tests/records/crosscheck.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  test::Captured run = test::runCapture(argv);
  EXPECT_EQ(run.exit_code, 0);
  // The printed line end would otherwise become part of the token that is stored in the record.
  // One newline at most is removed.
  if (!run.out.empty() && run.out.back() == '\n') run.out.pop_back();
  return run.out;
}

// The script's `sign` answer starts with the public key: 64 hex digits for the 32 bytes of an
// Ed25519 key. The signed text "x" does not matter, because the rest of the answer is cut off.
std::string rootPublicKey() { return crosscheck({"sign", kRootSeed, "x"}).substr(0, 64); }

// Ties the installation to the authority: the payload holds the installation's public key and the
// id of the root key, and the root seed signs it. A verifier that knows the root can thus accept a
// key it has never seen.
std::string certificate() {
  const std::string payload = std::string("{\"inst_pub\":\"") + publicKeyFromSeed(kInstallSeed) + "\",\"key_id\":\"" +
                              keyIdOf(rootPublicKey()) + "\",\"kind\":\"cert\"}";
  return crosscheck({"token", kRootSeed, payload});
}

// Members in `extra` replace those of the same name at the top level, or are added. The note holds
// non-ASCII letters, so the hash has to cope with UTF-8 in every test here.
json runDocument(const json& extra = json::object()) {
  json doc = {{"run", {{"verdict", "Pass"}, {"profile", "diagnostic"}}},
              {"gpus", json::array({{{"index", 0}, {"model", "RTX"}}})},
              {"note", "Grüße"}};
  doc.update(extra);
  // Sealing comes after the merge, so the hash covers `extra` too. With the two steps swapped,
  // each document with an extra member would read as tampered.
  sealRunDocument(doc, false);
  return doc;
}

// The signature goes on top of a sealed record, made with the installation's seed and accompanied
// by its certificate. Each call starts Python twice, once for the root key and once for the
// certificate.
json signedDocument(const json& extra = json::object()) {
  json doc = runDocument(extra);
  signRunDocument(doc, certificate(), kInstallSeed);
  return doc;
}


// In all five cases the hash matches and a signature is present; what differs is how far the
// signature can be believed. The edits to `sig` and `cert` leave the hash intact, which shows that
// the hash does not cover the signature block.
TEST(Verify, SignedRecordsAgainstTheirRoot) {
  const std::string root_key = rootPublicKey();  // the keys below view these texts
  const TrustedKeys root = {root_key, ""};
  const std::string other = publicKeyFromSeed("1111111111111111111111111111111111111111111111111111111111111111");
  json bad_sig = signedDocument();
  std::string sig = bad_sig["integrity"]["signature"]["sig"];
  // Swaps one character for a different one whatever stood there: an A becomes B, anything else
  // becomes A. The length stays the same, so the signature is wrong but not cut short.
  sig[5] = sig[5] == 'A' ? 'B' : 'A';
  bad_sig["integrity"]["signature"]["sig"] = sig;
  json no_cert = signedDocument();
  // A certificate of the wrong JSON type has to end as an invalid signature with exit code 2, not
  // as an exception or an unknown root.
  no_cert["integrity"]["signature"]["cert"] = 7;
  struct Case {
    const char* what;
    json doc;
    TrustedKeys keys;
    int exit_code;
    bool valid, root_unknown, clash;
  } cases[] = {
      {"intact and signed", signedDocument(), root, 0, true, false, false},
      {"another root", signedDocument(), {other, ""}, 3, false, true, false},
      {"a bad signature", bad_sig, root, 2, false, false, false},
      {"a certificate that is no text", no_cert, root, 2, false, false, false},
      {"a canonical number as text", signedDocument({{"odd", "1.00000000000000e+02"}}), root, 2, false, false, true},
  };
  for (const Case& c : cases) {
    // The record is passed as serialized text, so parsing is part of what is checked.
    const VerifyOutcome o = checkRunText(c.doc.dump(), c.keys);
    EXPECT_TRUE(o.hash_matches) << c.what;
    EXPECT_TRUE(o.signed_) << c.what;
    EXPECT_EQ(o.signature_valid, c.valid) << c.what;
    EXPECT_EQ(o.root_unknown, c.root_unknown) << c.what;
    EXPECT_EQ(o.canon_float_clash, c.clash) << c.what;
    EXPECT_EQ(verifyExitCode(o, false), c.exit_code) << c.what;
  }
}

// The spelling looked for has one digit, a point, fourteen digits and an exponent, as in
// "-3.14159265358979e-07", and it is found at any depth among the values. A leading space, a
// missing digit or a place as member name rules it out.
TEST(Verify, CanonicalNumberTextOnlyAsAWholeShortString) {
  EXPECT_TRUE(hasCanonicalFloatText(json{{"a", {1, json::array({"-3.14159265358979e-07"})}}}));
  EXPECT_FALSE(hasCanonicalFloatText(json{{"a", " 1.00000000000000e+02"}}));
  EXPECT_FALSE(hasCanonicalFloatText(json{{"1.00000000000000e+02", 1}}));  // a member name
  EXPECT_FALSE(hasCanonicalFloatText(json{{"a", "1.0000000000000e+02"}}));   // thirteen digits
  EXPECT_FALSE(hasCanonicalFloatText(json{{"a", "1.00000000000000e+0000000000000000000000000"}}));  // 40 bytes
}

// Each edit below is made after sealing, and for the signature cases after signing too. The
// expected texts pin down which complaint comes first when a record has more than one problem.
TEST(VerifyProgram, Answers) {
  test::TempDir dir;
  const json doc = runDocument();
  const std::string hash = doc["integrity"]["hash"];
  json tampered = doc;
  // Changes hashed content while the stored hash stays, which is the plain case of tampering.
  tampered["note"] = "Grüsse";
  json unknown_algo = doc;
  // A form that cannot be recomputed gives 3 and not 2: without a second hash there is nothing to
  // compare, so nothing can be said about tampering.
  unknown_algo["integrity"]["canonical_algo"] = "xk-canon-9";
  json numeric_algo = doc;
  // A value that is no text is shown in the message as JSON, so 7 appears without quotes.
  numeric_algo["integrity"]["canonical_algo"] = 7;
  json no_hash = doc;
  // An empty hash is reported in the same way as an absent integrity block.
  no_hash["integrity"]["hash"] = "";
  json null_signature = doc;
  // A null signature counts as unsigned, so the record fails under `--strict` just like one
  // without the member.
  null_signature["integrity"]["signature"] = nullptr;
  // What the integrity block says it is checked by, edited: nothing it names goes unchecked.
  json no_hash_algo = doc;
  no_hash_algo["integrity"].erase("hash_algo");
  json md5 = doc;
  md5["integrity"]["hash_algo"] = "md5";
  json damaged_key = doc;
  // One letter of the key is changed and its value kept. The answer names the unknown member, not
  // the absent hash algorithm, so the check for unknown members speaks first.
  damaged_key["integrity"]["hash_alg0"] = damaged_key["integrity"]["hash_algo"];
  damaged_key["integrity"].erase("hash_algo");
  json extra_member = doc;
  extra_member["integrity"]["expires"] = "2027-01-01";
  json rsa = signedDocument();
  // The algorithm is judged before the root: this record's root is unknown to the program as well,
  // yet the message is about "rsa".
  rsa["integrity"]["signature"]["alg"] = "rsa";
  json no_alg = signedDocument();
  no_alg["integrity"]["signature"].erase("alg");
  const std::string cbor = test::writeCborFile(dir.path(), "a.run.cbor", doc);
  // The same record as indented JSON after two blank lines must give the same hash as the CBOR
  // file, because the hash depends on the content and not on the bytes on disk.
  const std::string text = dir.write("a.json", "\n\n" + doc.dump(4));
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out, err;
  } cases[] = {
      {{"verify", cbor}, 0, "verify: OK -- integrity intact (sha256 " + hash + ")\n", ""},
      {{"verify", text, "second-path"}, 0, "verify: OK -- integrity intact (sha256 " + hash + ")\n", ""},
      {{"verify", "--strict", cbor}, 2, "", "verify: integrity intact but UNSIGNED (no L3 signature) -- fails --strict\n"},
      {{"verify", test::writeCborFile(dir.path(), "n.run.cbor", null_signature), "--strict"}, 2, "",
       "verify: integrity intact but UNSIGNED (no L3 signature) -- fails --strict\n"},
      {{"verify", test::writeCborFile(dir.path(), "t.run.cbor", tampered)}, 2, "",
       "verify: TAMPERED -- stored " + hash + " != recomputed "},
      {{"verify", test::writeCborFile(dir.path(), "u.run.cbor", unknown_algo)}, 3, "",
       "verify: " + dir.path() + "/u.run.cbor declares canonical form \"xk-canon-9\", which this build cannot "
       "recompute -- cannot verify\n"},
      {{"verify", test::writeCborFile(dir.path(), "m.run.cbor", numeric_algo)}, 3, "",
       "verify: " + dir.path() + "/m.run.cbor declares canonical form 7, which this build cannot recompute -- "
       "cannot verify\n"},
      {{"verify", test::writeCborFile(dir.path(), "na.run.cbor", no_hash_algo)}, 3, "",
       "verify: " + dir.path() + "/na.run.cbor names no hash algorithm in its integrity block -- cannot verify\n"},
      {{"verify", test::writeCborFile(dir.path(), "md5.run.cbor", md5)}, 3, "",
       "verify: " + dir.path() + "/md5.run.cbor declares hash algorithm \"md5\", which this build cannot compute -- "
       "cannot verify\n"},
      {{"verify", test::writeCborFile(dir.path(), "dk.run.cbor", damaged_key)}, 3, "",
       "verify: " + dir.path() + "/dk.run.cbor has an integrity member \"hash_alg0\" this build does not know -- "
       "cannot verify\n"},
      {{"verify", test::writeCborFile(dir.path(), "x.run.cbor", extra_member)}, 3, "",
       "verify: " + dir.path() + "/x.run.cbor has an integrity member \"expires\" this build does not know -- "
       "cannot verify\n"},
      {{"verify", test::writeCborFile(dir.path(), "rsa.run.cbor", rsa)}, 3, "",
       "verify: " + dir.path() + "/rsa.run.cbor declares signature algorithm \"rsa\", which this build cannot check "
       "-- cannot verify\n"},
      {{"verify", test::writeCborFile(dir.path(), "nal.run.cbor", no_alg)}, 3, "",
       "verify: " + dir.path() + "/nal.run.cbor names no signature algorithm in its integrity block -- cannot "
       "verify\n"},
      {{"verify", test::writeCborFile(dir.path(), "h.run.cbor", no_hash)}, 3, "",
       "verify: " + dir.path() + "/h.run.cbor has no integrity block -- cannot verify\n"},
      {{"verify", test::writeCborFile(dir.path(), "arr.run.cbor", json::array({1, 2}))}, 3, "",
       "verify: " + dir.path() + "/arr.run.cbor is not valid run.json (cannot canonicalize)\n"},
      {{"verify", dir.write("arr.json", "[1, 2]")}, 3, "",
       "verify: cannot open or decode " + dir.path() +
           "/arr.json (expects a run artifact: CBOR, or the same document as JSON)\n"},
      // This build carries no authority key: a signed record cannot be checked.
      {{"verify", test::writeCborFile(dir.path(), "s.run.cbor", signedDocument())}, 3, "",
       "verify: integrity intact, but the signature is under a Quenvale root this build does not carry -- cannot "
       "check it\n"},
      {{"verify", test::writeCborFile(dir.path(), "c.run.cbor", signedDocument({{"odd", "1.00000000000000e+02"}}))}, 2, "",
       "verify: integrity intact, but the signature does not read as verified: a value in this report is text "
       "spelled the way the integrity hash prints a number. No writer produces that, and the hash cannot tell the "
       "two apart.\n"},
      {{"verify"}, 3, "", "verify needs a run.json path: quenvale verify <path> [--strict]\n"},
  };
  // The last argument labels a failure; in most cases it is the path of the file.
  for (const Case& c : cases) {
    const test::ProgramRun r = test::runProgram(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args.back() << r.err;
    EXPECT_EQ(r.out, c.out) << c.args.back();
    // Standard output must match exactly, but here the expected text is a prefix. The TAMPERED
    // message goes on with the recomputed hash, which the test does not know beforehand.
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << c.args.back() << "\n" << r.err;
  }
}

}  // namespace
}  // namespace xk::verify_command_test
