#include "records/integrity/ed25519.h"

#include <gtest/gtest.h>

#include "records/integrity/text_encoding.h"
#include "tests/records/records_test_keys.h"
#include "tests/support/run_capture.h"

namespace xk::ed25519_test {
namespace {

std::string fromHex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(hexDecode(hex, bytes));
  return std::string(bytes.begin(), bytes.end());
}

TEST(Ed25519, Rfc8032Vectors) {
  struct Case {
    const char* seed;
    const char* pub;
    const char* message;
    const char* sig;
  } cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0"
       "595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eae"
       "b4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9"
       "716ed28dc027beceea1ec40a"},
  };
  for (const auto& c : cases) {
    const std::string message = fromHex(c.message);
    EXPECT_EQ(publicKeyFromSeed(c.seed), c.pub);
    const std::vector<uint8_t> sig = signMessage(c.seed, message);
    EXPECT_EQ(hexEncode(sig), c.sig);
    EXPECT_EQ(signatureText(c.seed, message), base64UrlEncode(sig));
    std::vector<uint8_t> pub;
    ASSERT_TRUE(hexDecode(c.pub, pub));
    EXPECT_TRUE(ed25519Verify(pub, message, sig));
    EXPECT_FALSE(ed25519Verify(pub, message + "x", sig));
  }
}

TEST(Ed25519, UnusableSeedsGiveNothing) {
  const std::string good(64, 'a');
  for (const std::string& seed : {good.substr(0, 63), good + "a", good + "aa", std::string(63, 'a') + "g",
                                  std::string(), std::string(62, 'a') + " a"}) {
    EXPECT_TRUE(signMessage(seed, "m").empty()) << seed.size();
    EXPECT_EQ(signatureText(seed, "m"), "") << seed.size();
    EXPECT_EQ(publicKeyFromSeed(seed), "") << seed.size();
  }
  // Upper-case hex is the same seed.
  EXPECT_EQ(publicKeyFromSeed(std::string(64, 'A')), publicKeyFromSeed(good));
}

TEST(Ed25519, KeyIds) {
  const std::string pub = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
  std::string upper = pub;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(keyIdOf(pub), "21fe31dfa154a261");  // hashlib.sha256(bytes.fromhex(pub)).hexdigest()[:16]
  EXPECT_EQ(keyIdOf(upper), "21fe31dfa154a261");
  EXPECT_EQ(keyIdOf(pub.substr(2)), "");
  EXPECT_EQ(keyIdOf("not hex"), "");
}

TEST(Ed25519, SignaturesCrossCheckWithPyNaCl) {
  const std::string script = std::string(XK_SOURCE_DIR) + "/tests/records/crosscheck.py";
  const std::string pub = publicKeyFromSeed(test::kInstallSeed);
  const std::string message(64, 'c');

  // Made here, checked there.
  const auto theirs = test::runCapture(
      {XK_TEST_PYTHON, script, "verify", pub, message, signatureText(test::kInstallSeed, message)});
  ASSERT_EQ(theirs.exit_code, 0);
  EXPECT_EQ(theirs.out, "good\n");
  const auto tampered = test::runCapture(
      {XK_TEST_PYTHON, script, "verify", pub, message + "d", signatureText(test::kInstallSeed, message)});
  EXPECT_EQ(tampered.out, "bad\n");

  // Made there, checked here.
  const auto made = test::runCapture({XK_TEST_PYTHON, script, "sign", test::kInstallSeed, message});
  ASSERT_EQ(made.exit_code, 0);
  const auto space = made.out.find(' ');
  ASSERT_NE(space, std::string::npos);
  EXPECT_EQ(made.out.substr(0, space), pub);
  std::vector<uint8_t> sig, pub_bytes;
  ASSERT_TRUE(base64UrlDecode(made.out.substr(space + 1, made.out.size() - space - 2), sig));
  ASSERT_TRUE(hexDecode(pub, pub_bytes));
  EXPECT_TRUE(ed25519Verify(pub_bytes, message, sig));
}

}  // namespace
}  // namespace xk::ed25519_test
