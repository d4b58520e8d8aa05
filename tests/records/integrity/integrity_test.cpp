#include "records/integrity/integrity.h"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "core/local_store.h"
#include "records/integrity/canonical_form.h"
#include "records/integrity/ed25519.h"
#include "records/integrity/signed_token.h"
#include "tests/records/records_test_keys.h"
#include "tests/support/run_capture.h"
#include "tests/support/scratch_dir.h"

namespace xk::integrity_test {
namespace {

using nlohmann::json;
using test::kAuthoritySeed;
using test::kInstallSeed;
using test::ScratchDir;

// Points the local store at a scratch folder for one test, restoring the environment afterwards.
class StoreEnv {
 public:
  StoreEnv() { set("XK_DATA_DIR", m_dir.path().c_str()); }
  ~StoreEnv() {
    for (const auto& [name, value] : m_saved) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void set(const char* name, const char* value) {
    if (!m_saved.count(name)) {
      const char* old = std::getenv(name);
      m_saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  void writeSig(const std::string& cert, const std::string& seed) {
    ASSERT_TRUE(writeReportSig(m_dir.path(), cert, seed).ok());
  }

 private:
  ScratchDir m_dir;
  std::map<std::string, std::optional<std::string>> m_saved;
};

json sampleDocument() {
  return {{"schema_version", "1.66"},
          {"tool", {{"name", "quenvale"}}},
          {"modules",
           {{{"module", "gemm"},
             {"per_gpu", {{{"gpu", 0}, {"status", 0}, {"metrics", {{"power_w_mean", 212.375}, {"ratio", 1.0}}}}}}}}},
          {"note", "Grüße"}};
}

TrustedKeys testKeys() {
  static const std::string pub = publicKeyFromSeed(kAuthoritySeed);
  return {pub, ""};
}

TEST(Seal, WritesTheIntegrityMemberAndIsStableUnderResealing) {
  StoreEnv env;
  json doc = sampleDocument();
  sealRunDocument(doc, true);  // no signing material: sealed, unsigned
  const json& seal = doc["integrity"];
  EXPECT_EQ(seal, json({{"canonical_algo", "xk-canon-3"},
                        {"hash", canonicalHash(sampleDocument(), kCanonV3)},
                        {"hash_algo", "sha256"},
                        {"prev_hash", nullptr}}));
  const std::string hash = seal["hash"];
  sealRunDocument(doc, false);
  EXPECT_EQ(doc["integrity"]["hash"], hash);
  EXPECT_EQ(verifyIntegrity(doc.dump()), hash);
  EXPECT_EQ(integrityHashOf(doc.dump()), hash);
}

TEST(Seal, SignsWhenTheStoreHoldsSigningMaterial) {
  StoreEnv env;
  const std::string cert = test::makeCert();
  env.writeSig(cert, kInstallSeed);
  json doc = sampleDocument();
  sealRunDocument(doc, true);
  const json& sig = doc["integrity"]["signature"];
  EXPECT_EQ(sig["alg"], "ed25519");
  EXPECT_EQ(sig["cert"], cert);
  EXPECT_EQ(sig["key_id"], "inst");
  const std::string hash = doc["integrity"]["hash"];
  // The signature covers the 64-character hash text.
  EXPECT_EQ(sig["sig"], signatureText(kInstallSeed, hash));
  EXPECT_EQ(sig["sig"].get<std::string>().size(), 86u);
  EXPECT_EQ(verifyReportSignature(sig["cert"].get<std::string>(), sig["sig"].get<std::string>(), hash, testKeys()),
            kReportSigGood);
  EXPECT_EQ(doc.dump().find(kInstallSeed), std::string::npos);

  // Not asked to sign: no signature. Re-sealed without material: the old signature is gone.
  json unsigned_doc = sampleDocument();
  sealRunDocument(unsigned_doc, false);
  EXPECT_FALSE(unsigned_doc["integrity"].contains("signature"));
  env.writeSig("", "");
  sealRunDocument(doc, true);
  EXPECT_FALSE(doc["integrity"].contains("signature"));
  EXPECT_EQ(doc["integrity"]["hash"], hash);
}

TEST(Seal, UnusableSigningMaterialLeavesTheDocumentUnsigned) {
  const std::string seed = kInstallSeed;
  struct Case {
    const char* what;
    std::string cert;
    std::string seed;
  } cases[] = {
      {"no seed line", "cert-token", ""},
      {"no certificate", "", seed},
      {"seed of 63 digits", "cert-token", seed.substr(1)},
      {"seed of 65 digits", "cert-token", seed + "0"},
      {"seed not hex", "cert-token", seed.substr(1) + "x"},
  };
  for (const auto& c : cases) {
    StoreEnv env;
    env.writeSig(c.cert, c.seed);
    json doc = sampleDocument();
    sealRunDocument(doc, true);
    EXPECT_FALSE(doc["integrity"].contains("signature")) << c.what;
  }
  // No store directory at all.
  StoreEnv env;
  for (const char* name : {"XK_DATA_DIR", "LOCALAPPDATA", "XDG_DATA_HOME", "HOME"}) env.set(name, nullptr);
  json doc = sampleDocument();
  sealRunDocument(doc, true);
  EXPECT_FALSE(doc["integrity"].contains("signature"));
  // A document without a hash is not signed.
  json bare = sampleDocument();
  signRunDocument(bare, "cert-token", kInstallSeed);
  EXPECT_FALSE(bare.contains("integrity"));
}

// What the verifier sees after someone edits a sealed, signed document.
TEST(Verify, TamperingIsDetected) {
  json sealed = sampleDocument();
  sealRunDocument(sealed, false);
  signRunDocument(sealed, test::makeCert(), kInstallSeed);
  const std::string text = sealed.dump(2);
  const std::string stored = integrityHashOf(text);
  ASSERT_EQ(verifyIntegrity(text), stored);

  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string t = text;
    const auto at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return t.replace(at, from.size(), to);
  };
  // A changed byte of a value, a changed key, a float changed in its 15th significant digit.
  for (const std::string& edited : {replaced("Grüße", "Grüsse"), replaced("\"schema_version\"", "\"schema_versiom\""),
                                    replaced("212.375", "212.375000000001")}) {
    EXPECT_NE(verifyIntegrity(edited), integrityHashOf(edited));
  }
  // Beyond the 15th significant digit nothing the hash covers changes.
  const std::string below = replaced("212.375", "212.3750000000001");
  EXPECT_EQ(verifyIntegrity(below), stored);

  // Edited and re-sealed without signing material: intact, but no longer signed.
  json forged = json::parse(text);
  forged["modules"][0]["per_gpu"][0]["status"] = 2;
  sealRunDocument(forged, false);
  EXPECT_EQ(verifyIntegrity(forged.dump()), integrityHashOf(forged.dump()));
  EXPECT_FALSE(forged["integrity"].contains("signature"));

  // Edited and re-hashed, keeping the old signature: the signature no longer covers the hash.
  json kept = json::parse(text);
  kept["note"] = "edited";
  const json old_signature = kept["integrity"]["signature"];
  sealRunDocument(kept, false);
  kept["integrity"]["signature"] = old_signature;
  EXPECT_EQ(verifyIntegrity(kept.dump()), integrityHashOf(kept.dump()));
  EXPECT_EQ(verifyReportSignature(old_signature["cert"].get<std::string>(), old_signature["sig"].get<std::string>(),
                                  integrityHashOf(kept.dump()), testKeys()),
            kReportSigBad);
}

TEST(Verify, DeclaredFormAndUnreadableTexts) {
  json v2 = {{"r", 0.30000000000000004}, {"integrity", {{"canonical_algo", "xk-canon-2"}, {"hash_algo", "sha256"}}}};
  EXPECT_EQ(verifyIntegrity(v2.dump()), canonicalHash(v2, kCanonV2));
  EXPECT_NE(verifyIntegrity(v2.dump()), canonicalHash(v2, kCanonV3));

  json unsealed = {{"a", 1}};
  EXPECT_EQ(verifyIntegrity(unsealed.dump()), canonicalHash(unsealed, kCanonV3));
  EXPECT_EQ(integrityHashOf(unsealed.dump()), "");

  json not_object_seal = {{"a", 1}, {"integrity", "sealed"}};
  EXPECT_EQ(verifyIntegrity(not_object_seal.dump()), canonicalHash(not_object_seal, kCanonV3));

  const std::string deep = "{\"a\":" + std::string(300, '[') + std::string(300, ']') + "}";
  for (const std::string& text :
       {std::string(R"({"a":1,"integrity":{"canonical_algo":"xk-canon-9"}})"),
        std::string(R"({"a":1,"integrity":{"canonical_algo":3}})"), std::string("[1,2]"), std::string("{\"a\":"),
        std::string(""), deep}) {
    EXPECT_EQ(verifyIntegrity(text), "") << text.substr(0, 60);
  }
  for (const std::string& text : {std::string(R"({"integrity":{"hash":5}})"), std::string(R"({"integrity":[1]})"),
                                  std::string("not json"), std::string("[]")}) {
    EXPECT_EQ(integrityHashOf(text), "") << text;
  }
}

// A sealed document written as CBOR, decoded by python3-cbor2 and hashed there independently; the
// document signature checked with python3-nacl.
TEST(Verify, SealedCborDocumentCrossChecksWithPython) {
  ScratchDir dir;
  json doc = sampleDocument();
  doc["values"] = {0.1, -0.0, 5e-324, 1e100, 3, -7, 1.0 / 3.0, 65504.0, 0.5};
  doc["text"] = "tab\t\"quote\" \\ \x01 ✓ 日本";
  sealRunDocument(doc, false);
  signRunDocument(doc, test::makeCert(), kInstallSeed);
  const auto bytes = json::to_cbor(doc);
  std::ofstream(dir.file("run.cbor"), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                              std::streamsize(bytes.size()));
  const std::string script = std::string(XK_SOURCE_DIR) + "/tests/records/crosscheck.py";
  const std::string hash = doc["integrity"]["hash"];

  const auto recomputed = test::runCapture({XK_TEST_PYTHON, script, "canon-hash", dir.file("run.cbor")});
  ASSERT_EQ(recomputed.exit_code, 0);
  EXPECT_EQ(recomputed.out, hash + " " + hash + "\n");

  const auto checked = test::runCapture({XK_TEST_PYTHON, script, "verify", publicKeyFromSeed(kInstallSeed), hash,
                                         doc["integrity"]["signature"]["sig"].get<std::string>()});
  EXPECT_EQ(checked.out, "good\n");
}

}  // namespace
}  // namespace xk::integrity_test
