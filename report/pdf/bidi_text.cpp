/*
 * Turns text in reading order into the sequence of code points to draw from left to right.
 * displayOrder decodes the text, shapes Arabic while the letters still have their reading
 * neighbours, wraps the left-to-right runs of a right-to-left paragraph in isolate controls, lets
 * fribidi compute levels, mirror and reorder, and finally drops the controls. visualOrder encodes
 * the drawn code points of that result. leftToRightRunBytes uses the same run search as
 * displayOrder, so that line breaking can respect the runs that get isolated. The tables are
 * constant and no state is kept between calls.
 */
#include "report/pdf/bidi_text.h"

#include <algorithm>

#include <fribidi/fribidi.h>

namespace xk {

namespace {

// One letter and its forms. Dual-joining rows fill all four forms, right-joining rows the isolated
// and final ones, and non-joining rows the isolated one alone. shapeArabic relies on a missing
// form being 0, which it replaces by the isolated form.
struct ArabicForms {
  uint16_t letter;
  uint16_t isolated, final_form, initial, medial;  // 0 = none
  uint8_t joining;                                   // 0 none, 1 right-joining, 2 dual-joining
};

// Every letter of U+0600..U+06FF with single-letter presentation forms in the Arabic Presentation
// Forms-A and -B blocks, with those forms; ascending by letter.
constexpr ArabicForms kArabicForms[] = {
    {0x0621, 0xFE80, 0x0000, 0x0000, 0x0000, 0},
    {0x0622, 0xFE81, 0xFE82, 0x0000, 0x0000, 1},
    {0x0623, 0xFE83, 0xFE84, 0x0000, 0x0000, 1},
    {0x0624, 0xFE85, 0xFE86, 0x0000, 0x0000, 1},
    {0x0625, 0xFE87, 0xFE88, 0x0000, 0x0000, 1},
    {0x0626, 0xFE89, 0xFE8A, 0xFE8B, 0xFE8C, 2},
    {0x0627, 0xFE8D, 0xFE8E, 0x0000, 0x0000, 1},
    {0x0628, 0xFE8F, 0xFE90, 0xFE91, 0xFE92, 2},
    {0x0629, 0xFE93, 0xFE94, 0x0000, 0x0000, 1},
    {0x062A, 0xFE95, 0xFE96, 0xFE97, 0xFE98, 2},
    {0x062B, 0xFE99, 0xFE9A, 0xFE9B, 0xFE9C, 2},
    {0x062C, 0xFE9D, 0xFE9E, 0xFE9F, 0xFEA0, 2},
    {0x062D, 0xFEA1, 0xFEA2, 0xFEA3, 0xFEA4, 2},
    {0x062E, 0xFEA5, 0xFEA6, 0xFEA7, 0xFEA8, 2},
    {0x062F, 0xFEA9, 0xFEAA, 0x0000, 0x0000, 1},
    {0x0630, 0xFEAB, 0xFEAC, 0x0000, 0x0000, 1},
    {0x0631, 0xFEAD, 0xFEAE, 0x0000, 0x0000, 1},
    {0x0632, 0xFEAF, 0xFEB0, 0x0000, 0x0000, 1},
    {0x0633, 0xFEB1, 0xFEB2, 0xFEB3, 0xFEB4, 2},
    {0x0634, 0xFEB5, 0xFEB6, 0xFEB7, 0xFEB8, 2},
    {0x0635, 0xFEB9, 0xFEBA, 0xFEBB, 0xFEBC, 2},
    {0x0636, 0xFEBD, 0xFEBE, 0xFEBF, 0xFEC0, 2},
    {0x0637, 0xFEC1, 0xFEC2, 0xFEC3, 0xFEC4, 2},
    {0x0638, 0xFEC5, 0xFEC6, 0xFEC7, 0xFEC8, 2},
    {0x0639, 0xFEC9, 0xFECA, 0xFECB, 0xFECC, 2},
    {0x063A, 0xFECD, 0xFECE, 0xFECF, 0xFED0, 2},
    {0x0641, 0xFED1, 0xFED2, 0xFED3, 0xFED4, 2},
    {0x0642, 0xFED5, 0xFED6, 0xFED7, 0xFED8, 2},
    {0x0643, 0xFED9, 0xFEDA, 0xFEDB, 0xFEDC, 2},
    {0x0644, 0xFEDD, 0xFEDE, 0xFEDF, 0xFEE0, 2},
    {0x0645, 0xFEE1, 0xFEE2, 0xFEE3, 0xFEE4, 2},
    {0x0646, 0xFEE5, 0xFEE6, 0xFEE7, 0xFEE8, 2},
    {0x0647, 0xFEE9, 0xFEEA, 0xFEEB, 0xFEEC, 2},
    {0x0648, 0xFEED, 0xFEEE, 0x0000, 0x0000, 1},
    {0x0649, 0xFEEF, 0xFEF0, 0xFBE8, 0xFBE9, 2},
    {0x064A, 0xFEF1, 0xFEF2, 0xFEF3, 0xFEF4, 2},
    {0x0671, 0xFB50, 0xFB51, 0x0000, 0x0000, 1},
    {0x0677, 0xFBDD, 0x0000, 0x0000, 0x0000, 0},
    {0x0679, 0xFB66, 0xFB67, 0xFB68, 0xFB69, 2},
    {0x067A, 0xFB5E, 0xFB5F, 0xFB60, 0xFB61, 2},
    {0x067B, 0xFB52, 0xFB53, 0xFB54, 0xFB55, 2},
    {0x067E, 0xFB56, 0xFB57, 0xFB58, 0xFB59, 2},
    {0x067F, 0xFB62, 0xFB63, 0xFB64, 0xFB65, 2},
    {0x0680, 0xFB5A, 0xFB5B, 0xFB5C, 0xFB5D, 2},
    {0x0683, 0xFB76, 0xFB77, 0xFB78, 0xFB79, 2},
    {0x0684, 0xFB72, 0xFB73, 0xFB74, 0xFB75, 2},
    {0x0686, 0xFB7A, 0xFB7B, 0xFB7C, 0xFB7D, 2},
    {0x0687, 0xFB7E, 0xFB7F, 0xFB80, 0xFB81, 2},
    {0x0688, 0xFB88, 0xFB89, 0x0000, 0x0000, 1},
    {0x068C, 0xFB84, 0xFB85, 0x0000, 0x0000, 1},
    {0x068D, 0xFB82, 0xFB83, 0x0000, 0x0000, 1},
    {0x068E, 0xFB86, 0xFB87, 0x0000, 0x0000, 1},
    {0x0691, 0xFB8C, 0xFB8D, 0x0000, 0x0000, 1},
    {0x0698, 0xFB8A, 0xFB8B, 0x0000, 0x0000, 1},
    {0x06A4, 0xFB6A, 0xFB6B, 0xFB6C, 0xFB6D, 2},
    {0x06A6, 0xFB6E, 0xFB6F, 0xFB70, 0xFB71, 2},
    {0x06A9, 0xFB8E, 0xFB8F, 0xFB90, 0xFB91, 2},
    {0x06AD, 0xFBD3, 0xFBD4, 0xFBD5, 0xFBD6, 2},
    {0x06AF, 0xFB92, 0xFB93, 0xFB94, 0xFB95, 2},
    {0x06B1, 0xFB9A, 0xFB9B, 0xFB9C, 0xFB9D, 2},
    {0x06B3, 0xFB96, 0xFB97, 0xFB98, 0xFB99, 2},
    {0x06BA, 0xFB9E, 0xFB9F, 0x0000, 0x0000, 1},
    {0x06BB, 0xFBA0, 0xFBA1, 0xFBA2, 0xFBA3, 2},
    {0x06BE, 0xFBAA, 0xFBAB, 0xFBAC, 0xFBAD, 2},
    {0x06C0, 0xFBA4, 0xFBA5, 0x0000, 0x0000, 1},
    {0x06C1, 0xFBA6, 0xFBA7, 0xFBA8, 0xFBA9, 2},
    {0x06C5, 0xFBE0, 0xFBE1, 0x0000, 0x0000, 1},
    {0x06C6, 0xFBD9, 0xFBDA, 0x0000, 0x0000, 1},
    {0x06C7, 0xFBD7, 0xFBD8, 0x0000, 0x0000, 1},
    {0x06C8, 0xFBDB, 0xFBDC, 0x0000, 0x0000, 1},
    {0x06C9, 0xFBE2, 0xFBE3, 0x0000, 0x0000, 1},
    {0x06CB, 0xFBDE, 0xFBDF, 0x0000, 0x0000, 1},
    {0x06CC, 0xFBFC, 0xFBFD, 0xFBFE, 0xFBFF, 2},
    {0x06D0, 0xFBE4, 0xFBE5, 0xFBE6, 0xFBE7, 2},
    {0x06D2, 0xFBAE, 0xFBAF, 0x0000, 0x0000, 1},
    {0x06D3, 0xFBB0, 0xFBB1, 0x0000, 0x0000, 1},
};

// The ligature has just two forms because an alef does not join to what follows it; only the
// letter before the lam matters.
struct LamAlef {
  uint16_t alef, isolated, final_form;
};
constexpr LamAlef kLamAlef[] = {
    {0x0622, 0xFEF5, 0xFEF6},
    {0x0623, 0xFEF7, 0xFEF8},
    {0x0625, 0xFEF9, 0xFEFA},
    {0x0627, 0xFEFB, 0xFEFC},
};
constexpr uint32_t kLam = 0x0644;

// Longer texts are shaped but left in reading order (a line of a report is far shorter).
constexpr size_t kMaxReorderedLength = 1u << 16;

const ArabicForms* arabicRow(uint32_t cp) {
  // A binary search, so a new row has to go in at its sorted place; out of order, it or its
  // neighbours could be missed.
  auto it = std::lower_bound(std::begin(kArabicForms), std::end(kArabicForms), cp,
                             [](const ArabicForms& row, uint32_t c) { return row.letter < c; });
  return it != std::end(kArabicForms) && it->letter == cp ? &*it : nullptr;
}

const LamAlef* lamAlefRow(uint32_t alef) {
  for (const auto& row : kLamAlef) {
    if (row.alef == alef) return &row;
  }
  return nullptr;
}

// Marks are looked through when letters search for their neighbours. U+06DD, U+06DE, U+06E5,
// U+06E6 and U+06E9 fall between the ranges: they count as ordinary code points without a row, and
// so break the joining.
bool isArabicMark(uint32_t cp) {
  return (cp >= 0x0610 && cp <= 0x061A) || (cp >= 0x064B && cp <= 0x065F) || cp == 0x0670 ||
         (cp >= 0x06D6 && cp <= 0x06DC) || (cp >= 0x06DF && cp <= 0x06E4) || cp == 0x06E7 ||
         cp == 0x06E8 || (cp >= 0x06EA && cp <= 0x06ED);
}

// Decides whether a text needs reordering at all. The direction of single characters in the layout
// comes from fribidi's own types instead.
bool isRtl(uint32_t cp) {
  return (cp >= 0x0590 && cp <= 0x05FF) || (cp >= 0x0600 && cp <= 0x074F) || (cp >= 0x0780 && cp <= 0x08FF) ||
         (cp >= 0xFB1D && cp <= 0xFDFF) || (cp >= 0xFE70 && cp <= 0xFEFF);
}

}  // namespace

std::vector<uint32_t> decodeUtf8(std::string_view text) {
  std::vector<uint32_t> out;
  out.reserve(text.size());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    // Gives the low six bits of the byte k places on. Each branch below checks the remaining
    // length before calling it, so it does not read past the end.
    auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(text[i + k]) & 0x3F); };
    if (b0 < 0x80) {
      out.push_back(b0);
      i += 1;
    } else if ((b0 & 0xE0) == 0xC0 && i + 1 < n) {
      // The bytes C3 A9 give (0x03 << 6) | 0x29 = 0xE9.
      out.push_back(((b0 & 0x1Fu) << 6) | at(1));
      i += 2;
    } else if ((b0 & 0xF0) == 0xE0 && i + 2 < n) {
      out.push_back(((b0 & 0x0Fu) << 12) | (at(1) << 6) | at(2));
      i += 3;
    } else if ((b0 & 0xF8) == 0xF0 && i + 3 < n) {
      out.push_back(((b0 & 0x07u) << 18) | (at(1) << 12) | (at(2) << 6) | at(3));
      i += 4;
    } else {
      // Consuming a single byte lets decoding pick up again at the next one. A text ending in the
      // cut sequence E2 82 therefore gives two replacement characters.
      out.push_back(0xFFFD);
      i += 1;
    }
  }
  return out;
}

std::string encodeUtf8(const std::vector<uint32_t>& code_points) {
  std::string out;
  out.reserve(code_points.size());
  for (uint32_t cp : code_points) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp <= 0xFFFF) {
      // U+20AC becomes E2 82 AC: the top four bits are 2, the middle six 0x02 and the low six
      // 0x2C.
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | ((cp >> 18) & 0x07)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

bool hasRtlText(std::string_view text) {
  for (uint32_t cp : decodeUtf8(text)) {
    if (isRtl(cp)) return true;
  }
  return false;
}

std::vector<uint32_t> arabicLetters(uint32_t cp) {
  // These bounds are the lowest and highest forms in the two tables. The test also keeps 0 away
  // from the searches below, where it would match the "none" entries.
  if (cp < 0xFB50 || cp > 0xFEFC) return {cp};
  for (const LamAlef& row : kLamAlef) {
    if (cp == row.isolated || cp == row.final_form) return {kLam, row.alef};
  }
  // A linear scan, since the table is sorted by letter and not by form.
  for (const ArabicForms& row : kArabicForms) {
    if (cp == row.isolated || cp == row.final_form || cp == row.initial || cp == row.medial) return {row.letter};
  }
  return {cp};
}

uint32_t bidiMirror(uint32_t cp) {
  FriBidiChar mirrored = 0;
  return fribidi_get_mirror_char(cp, &mirrored) ? mirrored : cp;
}

// Its own inverse: applied twice it gives the original back. Unlike bidiMirror it knows these four
// ASCII pairs and nothing else, so "«" stays as it is.
uint32_t mirrorBracket(uint32_t cp) {
  switch (cp) {
    case '(': return ')';
    case ')': return '(';
    case '<': return '>';
    case '>': return '<';
    case '[': return ']';
    case ']': return '[';
    case '{': return '}';
    case '}': return '{';
    default: return cp;
  }
}

// Needs reading order, because the form of a letter depends on the positions before and after it.
// Neighbours are looked up in the input, not in the output, where letters have already become
// presentation forms. Beh, alef, beh (0628 0627 0628) gives FE91 FE8E FE8F: the first beh joins
// forward, the alef joins back to it, and the last beh stands alone because an alef does not join
// forward. The output is shorter than the input when ligatures form.
std::vector<uint32_t> shapeArabic(const std::vector<uint32_t>& in) {
  std::vector<uint32_t> out;
  out.reserve(in.size());
  const size_t n = in.size();
  auto previousLetter = [&](size_t i) -> const ArabicForms* {
    for (size_t k = i; k-- > 0;) {
      // The nearest code point that is not a mark decides. A space or a Latin letter has no row,
      // so it yields null and the letter after it starts unjoined.
      if (!isArabicMark(in[k])) return arabicRow(in[k]);
    }
    return nullptr;
  };
  // Position of the next code point that is not a mark; n when none.
  auto nextLetterAt = [&](size_t i) {
    size_t k = i + 1;
    while (k < n && isArabicMark(in[k])) ++k;
    return k;
  };
  for (size_t i = 0; i < n; ++i) {
    const ArabicForms* row = arabicRow(in[i]);
    // Marks, spaces, digits and other scripts pass through unchanged.
    if (!row) {
      out.push_back(in[i]);
      continue;
    }
    const ArabicForms* prev = previousLetter(i);
    const bool joins_back = prev && prev->joining == 2;
    const size_t next_at = nextLetterAt(i);
    // Tested before the ordinary forms, since lam and alef together become one code point.
    if (in[i] == kLam && next_at < n) {
      if (const LamAlef* lam_alef = lamAlefRow(in[next_at])) {
        out.push_back(joins_back ? lam_alef->final_form : lam_alef->isolated);
        // Marks between the two letters follow the ligature. After beh, the sequence lam, fatha,
        // alef comes out as FEFC, fatha.
        for (size_t k = i + 1; k < next_at; ++k) out.push_back(in[k]);
        // Skips the alef, which the ligature already covers. The next letter still finds that alef
        // in the input and, as it is right-joining, does not join to it.
        i = next_at;
        continue;
      }
    }
    // A letter joins forward only to a letter that joins on its right (hamza never does).
    const ArabicForms* next = next_at < n ? arabicRow(in[next_at]) : nullptr;
    const bool joins_forward = row->joining == 2 && next != nullptr && next->joining != 0;
    uint16_t form = 0;
    if (joins_back && joins_forward) {
      form = row->medial;
    } else if (joins_back) {
      form = row->final_form;
    } else if (joins_forward) {
      form = row->initial;
    }
    // Hamza after beh arrives here with joins_back set, but its row has no final form, so it takes
    // the isolated FE80.
    if (form == 0) form = row->isolated;
    out.push_back(form != 0 ? form : in[i]);
  }
  return out;
}

namespace {

constexpr uint32_t kLeftToRightIsolate = 0x2066, kPopDirectionalIsolate = 0x2069;

// Covers all four isolate controls, so the same test removes those found in the text and the two
// kinds displayOrder inserts.
bool isIsolateControl(uint32_t cp) { return cp >= 0x2066 && cp <= 0x2069; }

// The no-break space separates words here too, so a number and its unit are joined across it like
// any other pair of words.
bool isSpace(uint32_t cp) { return cp == ' ' || cp == '\t' || cp == 0xA0; }

// Arabic-Indic numbers are included, so a word holding them is not taken for a left-to-right run.
// European digits have another type and do qualify.
bool strongRightToLeft(FriBidiCharType type) {
  return type == FRIBIDI_TYPE_RTL || type == FRIBIDI_TYPE_AL || type == FRIBIDI_TYPE_AN;
}

// Punctuation that ends the sentence around a word, not the word itself.
bool isSentencePunctuation(uint32_t cp) {
  return cp == '.' || cp == ',' || cp == ';' || cp == ':' || cp == '!' || cp == '?';
}

// The bracket a closing one pairs with; 0 for a code point that closes nothing.
uint32_t openerOf(uint32_t cp) {
  switch (cp) {
    case ')': return '(';
    case ']': return '[';
    case '}': return '{';
    case '>': return '<';
    default: return 0;
  }
}

uint32_t closerOf(uint32_t cp) {
  switch (cp) {
    case '(': return ')';
    case '[': return ']';
    case '{': return '}';
    case '<': return '>';
    default: return 0;
  }
}

// Left-to-right spans of a right-to-left paragraph, as [begin, end) positions: runs of words that
// hold a Latin letter or a digit and no right-to-left character (a command, a path, a hash, a
// number with its unit), joined over the spaces between them, without the sentence's punctuation
// and unpaired brackets at their edges.
std::vector<std::pair<size_t, size_t>> leftToRightRuns(const std::vector<uint32_t>& cps) {
  std::vector<FriBidiCharType> types(cps.size());
  fribidi_get_bidi_types(cps.data(), static_cast<FriBidiStrIndex>(cps.size()), types.data());
  std::vector<std::pair<size_t, size_t>> runs;
  bool joinable = false;  // the last run ends where its word did
  size_t i = 0;
  while (i < cps.size()) {
    if (isSpace(cps[i])) {
      ++i;
      continue;
    }
    size_t word_end = i;
    while (word_end < cps.size() && !isSpace(cps[word_end])) ++word_end;
    const size_t word_start = i;
    size_t a = i, b = word_end;
    i = word_end;
    // A single right-to-left character rules out the whole word; it is then neither trimmed nor
    // split.
    const bool right_to_left = std::any_of(types.begin() + static_cast<std::ptrdiff_t>(a),
                                           types.begin() + static_cast<std::ptrdiff_t>(b), strongRightToLeft);
    // Captures a and b by reference, so every call counts within the word as trimmed so far.
    const auto count = [&](uint32_t cp) {
      return std::count(cps.begin() + static_cast<std::ptrdiff_t>(a), cps.begin() + static_cast<std::ptrdiff_t>(b), cp);
    };
    // Takes one character off per pass, because each removal can expose another. "foo)," loses the
    // comma, then the bracket, which has no opener in the word. "(foo)." loses the full stop
    // alone, as its brackets are paired.
    for (bool trimmed = !right_to_left; trimmed && a < b;) {
      trimmed = false;
      const uint32_t last = cps[b - 1], first = cps[a];
      if (isSentencePunctuation(last) || (openerOf(last) != 0 && count(openerOf(last)) < count(last))) {
        --b;
        trimmed = true;
      } else if (closerOf(first) != 0 && count(closerOf(first)) < count(first)) {
        ++a;
        trimmed = true;
      }
    }
    // Tested on what trimming left over. A word of symbols alone, such as "--", does not start a
    // run and also ends the joining of its neighbours.
    const bool left_to_right =
        !right_to_left && std::any_of(types.begin() + static_cast<std::ptrdiff_t>(a),
                                      types.begin() + static_cast<std::ptrdiff_t>(b), [](FriBidiCharType type) {
                                        return type == FRIBIDI_TYPE_LTR || type == FRIBIDI_TYPE_EN;
                                      });
    if (!left_to_right) {
      joinable = false;
      continue;
    }
    // The run grows only if nothing was trimmed between it and this word. "run file.cbor, now"
    // gives [0, 13) and [15, 18): the first two words join, but the comma cut from the second
    // keeps "now" apart.
    if (joinable && a == word_start && !runs.empty() &&
        std::all_of(cps.begin() + static_cast<std::ptrdiff_t>(runs.back().second),
                    cps.begin() + static_cast<std::ptrdiff_t>(a), isSpace)) {
      runs.back().second = b;
    } else {
      runs.emplace_back(a, b);
    }
    joinable = b == word_end;
  }
  return runs;
}

}  // namespace

std::vector<std::pair<size_t, size_t>> leftToRightRunBytes(std::string_view text) {
  // The byte offset of each code point, stepping as decodeUtf8 does.
  std::vector<size_t> offsets;
  // The steps must stay the same as the branches of decodeUtf8, or the positions found in the
  // decoded text would pick the wrong offsets.
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    offsets.push_back(i);
    const auto b0 = static_cast<unsigned char>(text[i]);
    if ((b0 & 0xE0) == 0xC0 && i + 1 < n) {
      i += 2;
    } else if ((b0 & 0xF0) == 0xE0 && i + 2 < n) {
      i += 3;
    } else if ((b0 & 0xF8) == 0xF0 && i + 3 < n) {
      i += 4;
    } else {
      i += 1;
    }
  }
  // A run may end after the last code point, and its end then indexes this extra entry. For "é1"
  // the offsets are 0, 2, 3, so the run [0, 2) becomes the bytes [0, 3).
  offsets.push_back(n);
  std::vector<std::pair<size_t, size_t>> runs;
  for (const auto& [from, to] : leftToRightRuns(decodeUtf8(text))) runs.emplace_back(offsets[from], offsets[to]);
  return runs;
}

std::vector<DisplayChar> displayOrder(std::string_view text, ParagraphDirection direction) {
  std::vector<uint32_t> cps = decodeUtf8(text);
  std::vector<DisplayChar> out;
  const bool forced = direction == ParagraphDirection::right_to_left;
  // Without right-to-left characters and without a forced direction the order is already the
  // display order, so fribidi is not called.
  if (!forced && std::none_of(cps.begin(), cps.end(), isRtl)) {
    for (uint32_t cp : cps) out.push_back({cp, cp});
    return out;
  }
  // Must come before reordering, which would change the neighbours. From here on an Arabic letter
  // is held as its presentation form, so the typed half of a DisplayChar has that form too;
  // arabicLetters leads back to the letter.
  cps = shapeArabic(cps);
  // Leaves the controls inserted below as the only ones, each properly paired. As this runs after
  // shaping, a control between two letters has already kept them from joining.
  std::erase_if(cps, isIsolateControl);
  // The fallback for overlong text and for a failure in fribidi: shaped, but in reading order and
  // without mirroring.
  const auto plain = [&] {
    for (uint32_t cp : cps) out.push_back({cp, cp});
    return out;
  };
  if (cps.size() > kMaxReorderedLength) return plain();
  std::vector<FriBidiCharType> types(cps.size());
  fribidi_get_bidi_types(cps.data(), static_cast<FriBidiStrIndex>(cps.size()), types.data());
  FriBidiParType base = forced ? FRIBIDI_PAR_RTL : fribidi_get_par_direction(types.data(), static_cast<FriBidiStrIndex>(cps.size()));
  // A text without a strong character has no direction of its own and is laid out left to right,
  // as is any other result that is not plainly right to left.
  if (base != FRIBIDI_PAR_RTL) base = FRIBIDI_PAR_LTR;
  // In a right-to-left paragraph each left-to-right run is isolated, so that its neutrals (the
  // brackets of "<run.cbor>", the minus of "-3 °C") keep their places inside it.
  std::vector<uint32_t> chars;
  if (base == FRIBIDI_PAR_RTL) {
    // End of the part already copied. Each turn adds the gap before a run, then the run between
    // its two controls; the rest follows after the loop.
    size_t at = 0;
    for (const auto& [from, to] : leftToRightRuns(cps)) {
      chars.insert(chars.end(), cps.begin() + static_cast<std::ptrdiff_t>(at), cps.begin() + static_cast<std::ptrdiff_t>(from));
      chars.push_back(kLeftToRightIsolate);
      chars.insert(chars.end(), cps.begin() + static_cast<std::ptrdiff_t>(from), cps.begin() + static_cast<std::ptrdiff_t>(to));
      chars.push_back(kPopDirectionalIsolate);
      at = to;
    }
    chars.insert(chars.end(), cps.begin() + static_cast<std::ptrdiff_t>(at), cps.end());
  } else {
    chars = cps;
  }
  const auto n = static_cast<FriBidiStrIndex>(chars.size());
  // Two copies: logical keeps the typed characters in reading order, while shown is mirrored and
  // reordered in place.
  std::vector<FriBidiChar> logical(chars.begin(), chars.end()), shown = logical;
  // The types are computed afresh, because the inserted controls have shifted the positions.
  types.resize(chars.size());
  std::vector<FriBidiBracketType> brackets(chars.size());
  std::vector<FriBidiLevel> levels(chars.size());
  std::vector<FriBidiStrIndex> map(chars.size());
  // Starts as the identity. fribidi_reorder_line permutes it along with the text, so that map[k]
  // becomes the reading position of the character drawn at k.
  for (FriBidiStrIndex k = 0; k < n; ++k) map[static_cast<size_t>(k)] = k;
  fribidi_get_bidi_types(shown.data(), n, types.data());
  fribidi_get_bracket_types(shown.data(), n, types.data(), brackets.data());
  // Given the bracket types, fribidi can resolve the two brackets of a pair to the same direction.
  // A result of 0 means failure.
  if (fribidi_get_par_embedding_levels_ex(types.data(), brackets.data(), n, &base, levels.data()) == 0) return plain();
  // Has to run before the reordering, while levels and characters still share the same reading
  // positions.
  fribidi_shape_mirroring(levels.data(), n, shown.data());
  // A mark stays after its letter, so that it is drawn over it.
  if (fribidi_reorder_line(FRIBIDI_FLAG_REORDER_NSM, types.data(), n, 0, base, levels.data(), shown.data(),
                           map.data()) == 0) {
    return plain();
  }
  for (FriBidiStrIndex k = 0; k < n; ++k) {
    // For an opening bracket in right-to-left text, shown holds ")" and typed "(". The controls
    // have done their work by now and are left out.
    const uint32_t typed = logical[static_cast<size_t>(map[static_cast<size_t>(k)])];
    if (!isIsolateControl(typed)) out.push_back({shown[static_cast<size_t>(k)], typed});
  }
  return out;
}

std::string visualOrder(std::string_view text, ParagraphDirection direction) {
  const bool forced = direction == ParagraphDirection::right_to_left;
  // Returning the input itself also keeps malformed bytes, which decoding and encoding again would
  // turn into U+FFFD.
  if (!forced && !hasRtlText(text)) return std::string(text);
  std::vector<uint32_t> cps;
  for (const DisplayChar& c : displayOrder(text, direction)) cps.push_back(c.shown);
  return encodeUtf8(cps);
}

}  // namespace xk
