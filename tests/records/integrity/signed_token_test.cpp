#include "records/integrity/signed_token.h"

#include <gtest/gtest.h>

#include "records/integrity/ed25519.h"
#include "records/integrity/text_encoding.h"
#include "tests/records/records_test_keys.h"
#include "tests/support/run_capture.h"

namespace xk::signed_token_test {
namespace {

using nlohmann::json;
using test::kAuthoritySeed;
using test::kInstallSeed;
using test::kOtherSeed;
using test::makeCert;
using test::makeToken;

const std::string& authorityPub() {
  static const std::string pub = publicKeyFromSeed(kAuthoritySeed);
  return pub;
}
TrustedKeys keys() { return {authorityPub(), ""}; }
std::string authorityId() { return keyIdOf(authorityPub()); }
std::string instPub() { return publicKeyFromSeed(kInstallSeed); }

TEST(SignedToken, ParsesPayloadAndSignature) {
  const std::string token = makeToken(kAuthoritySeed, R"({"kind":"cert","n":1})");
  const SignedToken t = parseSignedToken(token);
  EXPECT_EQ(t.payload_text, token.substr(0, token.find('.')));
  EXPECT_EQ(t.signature.size(), 64u);
  EXPECT_EQ(t.payload, json({{"kind", "cert"}, {"n", 1}}));

  const SignedToken none = parseSignedToken("no-dot-here");
  EXPECT_TRUE(none.payload_text.empty());
  EXPECT_TRUE(none.signature.empty());
  EXPECT_TRUE(none.payload.is_null());
  EXPECT_FALSE(checkSignedToken(none, keys()).valid);

  EXPECT_TRUE(parseSignedToken("e30+.AAAA").payload.is_null());            // "+" is outside the alphabet
  EXPECT_FALSE(parseSignedToken(base64UrlEncode("{oops") + ".AA").payload.is_object());
  EXPECT_TRUE(parseSignedToken(base64UrlEncode("{}") + ".A+A").signature.empty());
}

TEST(SignedToken, FindsTheTrustedKeyItNames) {
  EXPECT_EQ(findTrustedKey({{"key_id", authorityId()}}, keys()), authorityPub());
  EXPECT_EQ(findTrustedKey(json::object(), keys()), authorityPub());  // no key_id: the first key
  EXPECT_EQ(findTrustedKey(json::array(), keys()), authorityPub());
  EXPECT_FALSE(findTrustedKey({{"key_id", 7}}, keys()));
  EXPECT_FALSE(findTrustedKey({{"key_id", "0123456789abcdef"}}, keys()));
  EXPECT_FALSE(findTrustedKey({{"key_id", keyIdOf("")}}, keys()));  // the empty slot never matches
  EXPECT_FALSE(findTrustedKey(json::object(), TrustedKeys{"", ""}));
}

TEST(SignedToken, CheckGivesClaimsOnlyForAGoodSignature) {
  const std::string payload = R"({"inst_pub":"ab","kind":"cert"})";
  const TokenClaims good = checkSignedToken(parseSignedToken(makeToken(kAuthoritySeed, payload)), keys());
  EXPECT_TRUE(good.valid);
  EXPECT_EQ(good.kind, "cert");
  EXPECT_EQ(good.inst_pub, "ab");

  const TokenClaims forged = checkSignedToken(parseSignedToken(makeToken(kOtherSeed, payload)), keys());
  EXPECT_FALSE(forged.valid);
  EXPECT_EQ(forged.kind, "");

  // Members of another type read as absent.
  const TokenClaims odd = checkSignedToken(
      parseSignedToken(makeToken(kAuthoritySeed, R"({"inst_pub":5,"kind":["cert"]})")), keys());
  EXPECT_TRUE(odd.valid);
  EXPECT_EQ(odd.kind, "");
  EXPECT_EQ(odd.inst_pub, "");
}

TEST(VerifyReportSignature, Answers) {
  const std::string message(64, 'e');  // stands for a document's hash text
  const std::string sig = signatureText(kInstallSeed, message);
  const std::string cert = makeCert();
  const auto certWith = [](const std::string& body) { return makeToken(kAuthoritySeed, body); };
  const std::string id = authorityId();
  std::string changed_payload = cert;
  changed_payload[3] = changed_payload[3] == 'A' ? 'B' : 'A';

  struct Case {
    const char* what;
    std::string cert;
    std::string sig;
    std::string message;
    int want;
  } cases[] = {
      {"good", cert, sig, message, kReportSigGood},
      {"certificate without key_id", certWith(R"({"inst_pub":")" + instPub() + R"(","kind":"cert"})"), sig,
       message, kReportSigGood},
      {"document changed", cert, sig, std::string(63, 'e') + "f", kReportSigBad},
      {"signed with another seed", cert, signatureText(kOtherSeed, message), message, kReportSigBad},
      {"certificate of another kind",
       certWith(R"({"inst_pub":")" + instPub() + R"(","key_id":")" + id + R"(","kind":"token"})"), sig, message,
       kReportSigBad},
      {"certificate without inst_pub", certWith(R"({"key_id":")" + id + R"(","kind":"cert"})"), sig, message,
       kReportSigBad},
      {"inst_pub not a key", certWith(R"({"inst_pub":"abcd","key_id":")" + id + R"(","kind":"cert"})"), sig,
       message, kReportSigBad},
      {"unknown authority key id",
       certWith(R"({"inst_pub":")" + instPub() + R"(","key_id":"0123456789abcdef","kind":"cert"})"), sig,
       message, kReportSigUnknownAuthority},
      {"certificate forged with another key", makeCert(kOtherSeed), sig, message, kReportSigBad},
      {"one payload character changed", changed_payload, sig, message, kReportSigBad},
      {"certificate without a dot", "garbage", sig, message, kReportSigBad},
      {"certificate payload not JSON", makeToken(kAuthoritySeed, "{nope"), sig, message, kReportSigBad},
      {"signature text not base64url", cert, sig.substr(0, 85) + "+", message, kReportSigBad},
      {"signature text too short", cert, sig.substr(0, 84), message, kReportSigBad},
  };
  for (const auto& c : cases) EXPECT_EQ(verifyReportSignature(c.cert, c.sig, c.message, keys()), c.want) << c.what;

  // A build that carries no authority key cannot answer, rather than calling the signature bad.
  EXPECT_EQ(verifyReportSignature(certWith(R"({"inst_pub":")" + instPub() + R"(","kind":"cert"})"), sig, message,
                                  TrustedKeys{"", ""}),
            kReportSigUnknownAuthority);
}

TEST(VerifyReportSignature, AcceptsACertificateMadeByPyNaCl) {
  const std::string script = std::string(XK_SOURCE_DIR) + "/tests/records/crosscheck.py";
  const std::string payload = R"({"inst_pub":")" + instPub() + R"(","key_id":")" + authorityId() +
                              R"(","kind":"cert"})";
  const auto made = test::runCapture({XK_TEST_PYTHON, script, "token", kAuthoritySeed, payload});
  ASSERT_EQ(made.exit_code, 0);
  const std::string cert = made.out.substr(0, made.out.size() - 1);
  EXPECT_EQ(cert, makeToken(kAuthoritySeed, payload));  // Ed25519 is deterministic
  const std::string message(64, '7');
  EXPECT_EQ(verifyReportSignature(cert, signatureText(kInstallSeed, message), message, keys()), kReportSigGood);
}

}  // namespace
}  // namespace xk::signed_token_test
