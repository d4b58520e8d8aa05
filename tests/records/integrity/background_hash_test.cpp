#include "records/integrity/background_hash.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace xk {
namespace {

// Pieces handed, and pieces hashed on the caller's thread between them, end up in the hash in the
// order given; a handed piece is left alone until the next call returns, so its buffer may then be
// written again.
TEST(BackgroundHash, PiecesAreHashedInTheOrderGiven) {
  const struct {
    const char* what;
    std::vector<std::pair<bool, std::string>> pieces;  // (on the caller's thread, bytes)
  } cases[] = {
      {"nothing", {}},
      {"one piece handed", {{false, "abc"}}},
      {"handed pieces", {{false, std::string(100000, 'x')}, {false, "middle"}, {false, std::string(70000, 'y')}}},
      {"on the caller's thread between handed pieces", {{false, "first"}, {true, "second"}, {false, "third"}, {true, "fourth"}}},
  };
  for (const auto& c : cases) {
    Sha256Stream stream;
    std::string joined;
    std::string buffers[2];
    {
      BackgroundHash background(stream);
      int next = 0;
      for (const auto& [now, bytes] : c.pieces) {
        joined += bytes;
        if (now) {
          background.hashNow(bytes.data(), bytes.size());
          continue;
        }
        buffers[next] = bytes;  // its piece before was hashed before the last hand returned
        background.hand(buffers[next].data(), buffers[next].size());
        next = 1 - next;
      }
    }
    EXPECT_EQ(sha256Hex(stream.finish()), sha256Hex(joined)) << c.what;
  }
}

}  // namespace
}  // namespace xk
