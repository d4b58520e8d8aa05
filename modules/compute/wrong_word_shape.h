// Where the wrong words of one n x n answer lie: one element, a row or column, a 16x8 tile, the
// same place of many tiles, a regular period, most of the call, or a scatter. The exact checks of
// every format and vendor call it on two word arrays and know nothing else of each other.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace xk {

struct WrongWordShape {
  uint64_t wrong_words = 0;     // written words that differ from the right word
  int32_t rows_touched = 0;
  int32_t columns_touched = 0;
  int32_t tiles_touched = 0;    // tiles of 16 rows by 8 columns
  uint64_t row_period = 0;      // accepted period along the rows; 0 when none
  uint64_t column_period = 0;
  uint64_t signature = 0;       // 52 bits; 0 exactly when there is no wrong word
  std::string text;
};

// `card` and `right` hold n*n words in row-major order (word i is row i / n, column i mod n);
// callers with column-major answers transpose both first. A card word whose every byte is 0x7F is
// unwritten: neither written nor wrong. The signature does not depend on the words' order or
// values, only on n, the wrong words' places and their bit differences. Needs n >= 1 and both
// arrays n*n long.
WrongWordShape localiseWrongWords(const std::vector<uint32_t>& card, const std::vector<uint32_t>& right, int n);
WrongWordShape localiseWrongWords(const std::vector<uint64_t>& card, const std::vector<uint64_t>& right, int n);

// Row-major from column-major (and back): out[r*n + c] = in[c*n + r].
std::vector<uint32_t> transposeWords(const std::vector<uint32_t>& in, int n);
std::vector<uint64_t> transposeWords(const std::vector<uint64_t>& in, int n);

}  // namespace xk
