#include "modules/compute/wrong_word_shape.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>

#include "modules/check_toolkit.h"

namespace xk {

namespace {


uint64_t splitMix64(uint64_t key) {
  key ^= key >> 30;
  key *= 0xBF58476D1CE4E5B9ULL;
  key ^= key >> 27;
  key *= 0x94D049BB133111EBULL;
  key ^= key >> 31;
  return key;
}

uint64_t difference(uint32_t card, uint32_t right) { return card ^ right; }
uint64_t difference(uint64_t card, uint64_t right) {
  const uint64_t x = card ^ right;
  return (x >> 32) ^ (x & 0xFFFFFFFFULL);
}

bool isUnwritten(uint32_t w) { return w == kUnwrittenWord32; }
bool isUnwritten(uint64_t w) { return w == kUnwrittenWord64; }

uint64_t acceptedPeriod(uint64_t divisor, int32_t touched) {
  if (divisor < 2 || touched < 2) return 0;
  return std::pow(static_cast<double>(divisor), touched - 1) >= 1000.0 ? divisor : 0;
}

template <typename Word>
WrongWordShape localise(const std::vector<Word>& card, const std::vector<Word>& right, int n) {
  WrongWordShape s;
  const size_t un = static_cast<size_t>(n);
  const size_t tile_cols = (un + 7) / 8;
  const size_t tile_rows = (un + 15) / 16;
  std::vector<uint8_t> row_mark(un, 0), col_mark(un, 0), tile_mark(tile_rows * tile_cols, 0);
  uint64_t written = 0, row_div = 0, col_div = 0, sum = 0;
  size_t r0 = 0, c0 = 0;
  bool same_place = true;
  const uint64_t n_mix = static_cast<uint64_t>(static_cast<uint32_t>(n)) * 0x9E3779B97F4A7C15ULL;

  for (size_t i = 0; i < right.size(); ++i) {
    const Word cw = card[i];
    if (isUnwritten(cw)) continue;
    ++written;
    if (cw == right[i]) continue;
    const size_t r = i / un, c = i % un;
    if (s.wrong_words++ == 0) {
      r0 = r;
      c0 = c;
    }
    if (r % 16 != r0 % 16 || c % 8 != c0 % 8) same_place = false;
    if (!row_mark[r]) row_mark[r] = 1, ++s.rows_touched;
    if (!col_mark[c]) col_mark[c] = 1, ++s.columns_touched;
    const size_t t = (r / 16) * tile_cols + c / 8;
    if (!tile_mark[t]) tile_mark[t] = 1, ++s.tiles_touched;
    row_div = std::gcd(row_div, static_cast<uint64_t>(r > r0 ? r - r0 : r0 - r));
    col_div = std::gcd(col_div, static_cast<uint64_t>(c > c0 ? c - c0 : c0 - c));
    const uint64_t key = (((uint64_t{r} << 16) ^ uint64_t{c}) << 32) ^ difference(cw, right[i]) ^ n_mix;
    sum += splitMix64(key);
  }

  if (s.wrong_words > 0) {
    s.signature = sum & 0xFFFFFFFFFFFFFULL;
    if (s.signature == 0) s.signature = 1;
  }
  s.row_period = acceptedPeriod(row_div, s.rows_touched);
  s.column_period = acceptedPeriod(col_div, s.columns_touched);

  char suffix[64] = "";
  if (s.rows_touched == 1 && s.column_period != 0)
    std::snprintf(suffix, sizeof suffix, ", columns %zu mod %zu", c0 % s.column_period, size_t(s.column_period));
  else if (s.columns_touched == 1 && s.row_period != 0)
    std::snprintf(suffix, sizeof suffix, ", rows %zu mod %zu", r0 % s.row_period, size_t(s.row_period));

  char text[240];
  const auto ww = static_cast<unsigned long long>(s.wrong_words);
  if (s.wrong_words == 0) {
    std::snprintf(text, sizeof text, "no wrong word");
  } else if (s.wrong_words == 1) {
    std::snprintf(text, sizeof text, "one element (row %zu, column %zu)", r0, c0);
  } else if (2 * s.wrong_words >= written) {
    std::snprintf(text, sizeof text, "most of the call: %llu of %llu written words", ww,
                  static_cast<unsigned long long>(written));
  } else if (s.rows_touched == 1) {
    std::snprintf(text, sizeof text, "row %zu, %llu words%s", r0, ww, suffix);
  } else if (s.columns_touched == 1) {
    std::snprintf(text, sizeof text, "column %zu, %llu words%s", c0, ww, suffix);
  } else if (s.tiles_touched == 1) {
    const size_t R = r0 / 16 * 16, C = c0 / 8 * 8;
    std::snprintf(text, sizeof text, "one 16x8 tile (rows %zu-%zu, columns %zu-%zu), %llu words", R,
                  std::min(R + 16, un) - 1, C, std::min(C + 8, un) - 1, ww);
  } else if (same_place) {
    std::snprintf(text, sizeof text, "the same place (row %d, column %d) of %d tiles", int(r0 % 16), int(c0 % 8),
                  s.tiles_touched);
  } else if (s.row_period != 0 && s.column_period != 0) {
    std::snprintf(text, sizeof text,
                  "a period along both axes: rows %zu mod %zu, columns %zu mod %zu, %llu words over %d tiles",
                  r0 % s.row_period, size_t(s.row_period), c0 % s.column_period, size_t(s.column_period), ww,
                  s.tiles_touched);
  } else if (s.row_period != 0) {
    std::snprintf(text, sizeof text, "a period along the rows: rows %zu mod %zu, %llu words over %d rows",
                  r0 % s.row_period, size_t(s.row_period), ww, s.rows_touched);
  } else if (s.column_period != 0) {
    std::snprintf(text, sizeof text, "a period along the columns: columns %zu mod %zu, %llu words over %d columns",
                  c0 % s.column_period, size_t(s.column_period), ww, s.columns_touched);
  } else {
    std::snprintf(text, sizeof text, "scattered: %llu words over %d rows, %d columns, %d tiles", ww, s.rows_touched,
                  s.columns_touched, s.tiles_touched);
  }
  s.text = text;
  return s;
}

template <typename Word>
std::vector<Word> transpose(const std::vector<Word>& in, int n) {
  const size_t un = static_cast<size_t>(n);
  std::vector<Word> out(in.size());
  for (size_t c = 0; c < un; ++c)
    for (size_t r = 0; r < un; ++r) out[r * un + c] = in[c * un + r];
  return out;
}

}  // namespace

WrongWordShape localiseWrongWords(const std::vector<uint32_t>& card, const std::vector<uint32_t>& right, int n) {
  return localise(card, right, n);
}

WrongWordShape localiseWrongWords(const std::vector<uint64_t>& card, const std::vector<uint64_t>& right, int n) {
  return localise(card, right, n);
}

std::vector<uint32_t> transposeWords(const std::vector<uint32_t>& in, int n) { return transpose(in, n); }
std::vector<uint64_t> transposeWords(const std::vector<uint64_t>& in, int n) { return transpose(in, n); }

}  // namespace xk
