#include "core/sha256.h"

#include <algorithm>
#include <utility>

#include <gtest/gtest.h>

namespace xk::sha256_test {
namespace {

TEST(Sha256, KnownAnswers) {
  struct Case {
    std::string message;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      // Lengths around the padding boundary, and an embedded zero byte (digests from Python's hashlib).
      {std::string(55, 'x'), "d5e285683cd4efc02d021a5c62014694958901005d6f71e89e0989fac77e4072"},
      {std::string(56, 'x'), "04c26261370ee7541549d16dee320c723e3fd14671e66a099afe0a377c16888e"},
      {std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sha256Hex(c.message), c.digest) << c.message.size();
    EXPECT_EQ(sha256Hex(sha256Portable(c.message)), c.digest) << c.message.size();
  }
}

// Messages of every length around the block and padding boundaries, hashed whole and in pieces of
// several sizes: the library, its stream and the portable implementation give one digest each.
TEST(Sha256, LibraryStreamAndPortableAgree) {
  std::string message;
  for (size_t i = 0; i < 3 * 64 + 9; ++i) message.push_back(char((i * 131 + 7) & 0xff));
  std::string big(1 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char((i * 2654435761u) >> 24);

  auto inPieces = [](const std::string& m, size_t piece) {
    Sha256Stream stream;
    Sha256Portable portable;
    for (size_t at = 0; at < m.size(); at += piece) {
      const size_t n = std::min(piece, m.size() - at);
      stream.update(m.data() + at, n);
      portable.update(m.data() + at, n);
    }
    return std::make_pair(stream.finish(), portable.finish());
  };
  for (size_t len = 0; len <= message.size(); ++len) {
    const std::string m = message.substr(0, len);
    const Sha256Digest whole = sha256(m);
    EXPECT_EQ(sha256Portable(m), whole) << len;
    for (size_t piece : {size_t(1), size_t(7), size_t(64), size_t(100)}) {
      const auto [streamed, portable] = inPieces(m, piece);
      EXPECT_EQ(streamed, whole) << len << " in pieces of " << piece;
      EXPECT_EQ(portable, whole) << len << " in pieces of " << piece;
    }
  }
  const Sha256Digest whole = sha256(big);
  EXPECT_EQ(sha256Portable(big), whole);
  for (size_t piece : {size_t(4093), size_t(65536)}) {
    const auto [streamed, portable] = inPieces(big, piece);
    EXPECT_EQ(streamed, whole) << piece;
    EXPECT_EQ(portable, whole) << piece;
  }
}

}  // namespace
}  // namespace xk::sha256_test
