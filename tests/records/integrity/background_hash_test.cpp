#include "records/integrity/background_hash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace xk::background_hash_test {
namespace {

// Buffers handed, and bytes hashed on the caller's thread between them, end up in the hash in the
// order given, also when the writer goes round the ring many times and writes each buffer again as
// soon as it is answered.
TEST(BackgroundHash, PiecesAreHashedInTheOrderGiven) {
  constexpr std::size_t kBufferSize = 4096;
  std::vector<std::pair<bool, std::string>> round_the_ring;
  for (int i = 0; i < 7 * int(BackgroundHash::kBuffers); ++i) {
    round_the_ring.push_back({false, std::string(std::size_t(i * 977) % kBufferSize + 1, char('a' + i % 26))});
  }
  round_the_ring.push_back({false, std::string(kBufferSize, 'F')});
  const struct {
    const char* what;
    std::vector<std::pair<bool, std::string>> pieces;  // (on the caller's thread, bytes)
  } cases[] = {
      {"nothing", {}},
      {"one piece handed", {{false, "abc"}}},
      {"round the ring", round_the_ring},
      {"on the caller's thread between handed pieces",
       {{false, "first"}, {true, "second"}, {false, "third"}, {false, "fourth"}, {true, std::string(10000, 'z')}, {false, "last"}}},
  };
  for (const auto& c : cases) {
    Sha256Stream stream;
    std::string joined;
    {
      BackgroundHash background(stream, kBufferSize);
      ASSERT_EQ(background.bufferSize(), kBufferSize);
      char* buffer = background.buffer();
      for (const auto& [now, bytes] : c.pieces) {
        joined += bytes;
        if (now) {
          background.hashNow(bytes.data(), bytes.size());
          continue;
        }
        std::memcpy(buffer, bytes.data(), bytes.size());
        buffer = background.hand(bytes.size());
      }
    }
    EXPECT_EQ(sha256Hex(stream.finish()), sha256Hex(joined)) << c.what;
  }
}

}  // namespace
}  // namespace xk::background_hash_test
