#include "records/integrity/canonical_form.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

#include "core/platform_utils.h"
#include "core/sha256.h"
#include "core/utf8.h"
#include "records/integrity/background_hash.h"

namespace xk {
namespace {

using nlohmann::json;

// Calls fn on every scalar reached by walking members and elements depth first.
template <typename Fn>
void forEachLeaf(json& value, const Fn& fn) {
  if (value.is_structured()) {
    for (auto& child : value) forEachLeaf(child, fn);
  } else {
    fn(value);
  }
}

void copyOut(std::string_view text, char* buf, std::size_t size) {
  if (size == 0) return;
  const std::size_t n = std::min(text.size(), size - 1);
  std::memcpy(buf, text.data(), n);
  buf[n] = '\0';
}

constexpr uint64_t kPow10[20] = {1ull,
                                 10ull,
                                 100ull,
                                 1000ull,
                                 10000ull,
                                 100000ull,
                                 1000000ull,
                                 10000000ull,
                                 100000000ull,
                                 1000000000ull,
                                 10000000000ull,
                                 100000000000ull,
                                 1000000000000ull,
                                 10000000000000ull,
                                 100000000000000ull,
                                 1000000000000000ull,
                                 10000000000000000ull,
                                 100000000000000000ull,
                                 1000000000000000000ull,
                                 10000000000000000000ull};

using u128 = unsigned __int128;

// The powers of ten a double holds exactly.
constexpr double kPow10Double[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                     1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The digits of scientific14Digits by one rounded multiplication (or division) in doubles, for
// 1e-8 <= x < 1e37; false where it cannot be sure, and the integer form below decides.
// y = x * 10^p is the exact product z rounded once (10^p is exact, the build never contracts), so
// |y - z| <= ulp(y) / 2. With y strictly inside (10^14, 10^15), ulp(y) is at most 1/8 and y's
// nearest integer r (ties to even) differs from y by a multiple of ulp(y): when that difference is
// not exactly one half, it is at most 1/2 - ulp(y), so z lies less than 1/2 from r and r is z
// rounded. A y of exactly 10^14 or 10^15, or half way between integers, leaves z's side unknown.
[[gnu::always_inline]] inline bool scientific14DigitsByDouble(double x, uint64_t& digits, int& exp10) {
  // Positive doubles order as their bits do, and a negative one, an infinity or a NaN has bits above
  // those of 1e37: one unsigned comparison tells the range.
  const uint64_t bits = std::bit_cast<uint64_t>(x);
  constexpr uint64_t kLowest = std::bit_cast<uint64_t>(1e-8), kAbove = std::bit_cast<uint64_t>(1e37);
  if (bits - kLowest >= kAbove - kLowest) return false;
  // floor(log2(x) * log10(2)): the decimal exponent or the one below it.
  int e = ((int(bits >> 52) - 1023) * 78913) >> 18;
  for (int attempt = 0; attempt < 2; ++attempt, ++e) {
    const int p = 14 - e;
    if (p > 22 || p < -22) return false;  // 10^p is not exact
    const double y = p >= 0 ? x * kPow10Double[p] : x / kPow10Double[-p];
    if (y >= 1e15) {
      if (y == 1e15) return false;
      continue;  // the exponent is the next one up
    }
    if (!(y > 1e14)) return false;
    // Adding 2^52 rounds y to an integer r, whose bits are then the low bits of the sum's.
    constexpr double kTwo52 = 4503599627370496.0;
    const double sum = y + kTwo52;
    if (std::fabs(y - (sum - kTwo52)) == 0.5) return false;
    uint64_t f = std::bit_cast<uint64_t>(sum) - std::bit_cast<uint64_t>(kTwo52);
    if (f == kPow10[15]) {
      f = kPow10[14];
      ++e;
    }
    digits = f;
    exp10 = e;
    return true;
  }
  return false;
}

// The same digits worked out in 128-bit integers, exactly. False outside 1e-5 <= x < 1e30, where
// that arithmetic might not be exact; the caller then asks to_chars.
bool scientific14DigitsExact(double x, uint64_t& digits, int& exp10) {
  if (!(x >= 1e-5 && x < 1e30)) return false;
  uint64_t bits = 0;
  std::memcpy(&bits, &x, sizeof bits);
  const uint64_t m = (bits & ((uint64_t(1) << 52) - 1)) | (uint64_t(1) << 52);
  const int q = int(bits >> 52) - 1075;  // x = m * 2^q exactly
  // x lies in [2^(q+52), 2^(q+53)): its decimal exponent is this estimate or the one above.
  // floor((q + 52) * log10(2)), exact for these exponents.
  int e = ((q + 52) * 78913) >> 18;
  for (int attempt = 0; attempt < 2; ++attempt, ++e) {
    const int p = 14 - e;  // digits = x * 10^p, rounded
    u128 f = 0;
    bool up = false;
    if (p >= 0) {
      if (p > 19 || q >= 0 || q < -126) return false;
      const u128 n = u128(m) * kPow10[p];
      const int s = -q;
      f = n >> s;
      const u128 rem = n - (f << s);
      const u128 half = u128(1) << (s - 1);
      up = rem > half || (rem == half && (f & 1) != 0);
    } else {
      if (-p > 19 || q > 74 || q < -40) return false;
      const u128 n = q >= 0 ? u128(m) << q : u128(m);
      const u128 d = q >= 0 ? u128(kPow10[-p]) : u128(kPow10[-p]) << -q;
      f = n / d;
      const u128 rem = n - f * d;
      up = 2 * rem > d || (2 * rem == d && (f & 1) != 0);
    }
    if (f >= kPow10[15]) continue;
    if (f < kPow10[14]) return false;
    uint64_t r = uint64_t(f) + (up ? 1 : 0);
    if (r == kPow10[15]) {
      r = kPow10[14];
      ++e;
    }
    digits = r;
    exp10 = e;
    return true;
  }
  return false;
}

// The 15 significant digits %.14e writes for x > 0 (exact binary value rounded, ties to even) and
// their decimal exponent: digits in [10^14, 10^15). False where neither form above is sure.
bool scientific14Digits(double x, uint64_t& digits, int& exp10) {
  return scientific14DigitsByDouble(x, digits, exp10) || scientific14DigitsExact(x, digits, exp10);
}

static_assert(std::endian::native == std::endian::little, "kFourDigits holds little-endian words");

// The four ASCII digits of every n < 10^4, leading zeros included, as the bytes of a little-endian
// word in the order they are written.
constexpr auto kFourDigits = [] {
  std::array<uint32_t, 10000> words{};
  for (uint32_t n = 0; n < 10000; ++n) {
    words[n] = uint32_t('0' + n / 1000) | uint32_t('0' + n / 100 % 10) << 8 | uint32_t('0' + n / 10 % 10) << 16 |
               uint32_t('0' + n % 10) << 24;
  }
  return words;
}();

// "d.dddddddddddddd" (16 characters) of 15 digits, written in place: four groups of four digits
// ("0" and the first three, then three groups of four), each looked up whole. The table costs
// fewer instructions than working the digits out in vector lanes.
[[gnu::always_inline]] inline char* writeMantissa(uint64_t digits, char* out) {
  const uint32_t high = uint32_t(digits / 100000000), low = uint32_t(digits % 100000000);
  const uint32_t lead = kFourDigits[high / 10000];  // "0" and digits 0..2
  const uint64_t first = ((lead >> 8) & 0xFF) | (uint64_t('.') << 8) | (lead & 0xFFFF0000u) |
                         (uint64_t(kFourDigits[high % 10000]) << 32);
  const uint64_t second = uint64_t(kFourDigits[low / 10000]) | (uint64_t(kFourDigits[low % 10000]) << 32);
  std::memcpy(out, &first, 8);
  std::memcpy(out + 8, &second, 8);
  return out + 16;
}

// "e", the sign, then the exponent's digits, at least min_digits of them.
char* writeExponent(int exp10, int min_digits, char* out) {
  *out++ = 'e';
  *out++ = exp10 < 0 ? '-' : '+';
  unsigned a = unsigned(exp10 < 0 ? -exp10 : exp10);  // below 400
  if (a >= 100) {
    *out++ = char('0' + a / 100);
    a %= 100;
    *out++ = char('0' + a / 10);
  } else if (a >= 10 || min_digits > 1) {
    *out++ = char('0' + a / 10);
  }
  *out++ = char('0' + a % 10);
  return out;
}

// The end of a version-3 float's text for the decimal exponents of the common range: "e", the sign,
// the exponent's digits and the closing quote, with its length in the last byte, so that one copy
// of eight bytes writes it.
constexpr int kExponentTextLow = -10, kExponentTextHigh = 38;
struct ExponentText {
  char text[7];
  uint8_t size;
};
static_assert(sizeof(ExponentText) == 8);
constexpr auto kExponentTexts = [] {
  std::array<ExponentText, kExponentTextHigh - kExponentTextLow + 1> texts{};
  for (int e = kExponentTextLow; e <= kExponentTextHigh; ++e) {
    ExponentText& t = texts[std::size_t(e - kExponentTextLow)];
    const int a = e < 0 ? -e : e;
    int n = 0;
    t.text[n++] = 'e';
    t.text[n++] = e < 0 ? '-' : '+';
    if (a >= 10) t.text[n++] = char('0' + a / 10);
    t.text[n++] = char('0' + a % 10);
    t.text[n++] = '"';
    t.size = uint8_t(n);
  }
  return texts;
}();

}  // namespace

void formatScientific14(double value, char* buf, std::size_t size) {
  char text[48];
  std::size_t len = 0;
  if (std::signbit(value)) text[len++] = '-';
  const double magnitude = std::fabs(value);
  if (std::isinf(magnitude)) {
    std::memcpy(text + len, "inf", 3);
    len += 3;
  } else if (std::isnan(magnitude)) {
    uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    const bool quiet = (bits & (uint64_t(1) << 51)) != 0;
    const uint64_t payload = bits & ((uint64_t(1) << 51) - 1);
    const char* word = !quiet ? "nan(snan)" : (std::signbit(value) && payload == 0) ? "nan(ind)" : "nan";
    std::memcpy(text + len, word, std::strlen(word));
    len += std::strlen(word);
  } else {
    uint64_t digits = 0;
    int exp10 = 0;
    if (scientific14Digits(magnitude, digits, exp10)) {
      len = std::size_t(writeExponent(exp10, 2, writeMantissa(digits, text + len)) - text);
    } else {
      // to_chars rounds the exact binary value as a correct %.14e does, and ignores the locale.
      auto res = std::to_chars(text + len, text + sizeof text, magnitude, std::chars_format::scientific, 14);
      len = std::size_t(res.ptr - text);
    }
  }
  copyOut(std::string_view(text, len), buf, size);
}

std::string trimExponentZeros(const char* text) {
  const std::string_view s(text);
  const std::size_t e = s.find_first_of("eE");
  if (e == std::string_view::npos) return std::string(s);
  std::string out(s.substr(0, e + 1));
  std::string_view rest = s.substr(e + 1);
  char sign = '+';
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    sign = rest[0];
    rest.remove_prefix(1);
  }
  while (!rest.empty() && rest[0] == '0') rest.remove_prefix(1);
  out.push_back(sign);
  out.append(rest.empty() ? std::string_view("0") : rest);
  return out;
}

void canonV3(json& value) {
  forEachLeaf(value, [](json& leaf) {
    if (!leaf.is_number_float()) return;
    const double x = leaf.get<double>();
    if (!std::isfinite(x)) return;
    char buf[40];
    formatScientific14(x, buf, sizeof buf);
    leaf = trimExponentZeros(buf);
  });
}

namespace {

// The float canonV2 leaves: x rounded to 15 significant digits, or x itself when the rounded
// text does not read back as a finite double.
double roundV2(double x) {
  char buf[32];
  formatScientific14(x, buf, sizeof buf);
  // from_chars reads as strtod does in the C locale; a result out of range leaves x as it was.
  double rounded = x;
  auto res = std::from_chars(buf, buf + std::strlen(buf), rounded);
  return res.ec == std::errc() && std::isfinite(rounded) ? rounded : x;
}

}  // namespace

void canonV2(json& value) {
  forEachLeaf(value, [](json& leaf) {
    if (!leaf.is_number_float()) return;
    const double x = leaf.get<double>();
    if (!std::isfinite(x)) return;
    leaf = roundV2(x);
  });
}

namespace {

// Collects the canonical text in a fixed buffer and passes it on in large pieces, to a string or
// straight into a hash. It is also the output of the JSON library's own serializer, which writes the
// values whose bytes the library alone decides. A text that outgrows one buffer is hashed on a
// second thread, from a ring of buffers the writer fills ahead of the hash, when the process may run
// on two CPUs or more: the hash of a large document then takes little more than the hash of its
// bytes. A text of one buffer, or any text on one CPU, is hashed on the caller's thread.
class CanonicalSink final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  explicit CanonicalSink(std::string* text) : m_text(text) {}
  explicit CanonicalSink(Sha256Stream* hash) : m_hash(hash) {}
  ~CanonicalSink() override {
    pass(m_buf, m_used);
    m_background.reset();
  }
  CanonicalSink(const CanonicalSink&) = delete;
  CanonicalSink& operator=(const CanonicalSink&) = delete;

  void write_character(char c) override {
    if (m_used == m_capacity) drain();
    m_buf[m_used++] = c;
  }
  void write_characters(const char* s, std::size_t n) override { put(s, n); }

  void put(const char* s, std::size_t n) {
    if (n > m_capacity - m_used) {
      drain();
      if (n > m_capacity - m_used) {
        pass(m_buf, m_used);
        m_used = 0;
        pass(s, n);
        return;
      }
    }
    std::memcpy(m_buf + m_used, s, n);
    m_used += n;
  }
  void put(std::string_view s) { put(s.data(), s.size()); }

  // The most bytes one reservation may ask for.
  static constexpr std::size_t kMostReserved = std::size_t(1) << 16;

  // Room for n bytes (n at most kMostReserved) to be written in place, then handed back by commit
  // with the end of what was written.
  char* reserve(std::size_t n) {
    if (n > m_capacity - m_used) drain();
    return m_buf + m_used;
  }
  void commit(const char* end) { m_used = std::size_t(end - m_buf); }

 private:
  // Makes room in the buffer before the text goes on. A hash of a text past the first buffer moves
  // to the second thread, started here the first time: the bytes so far move into the first
  // buffer of its ring and the writer goes on there. After that, each full buffer is handed to the
  // hash and the writer goes on in the next buffer of the ring.
  void drain() {
    if (m_used == 0) return;
    if (m_hash != nullptr && !m_background && !m_inline) {
      // On one CPU a second thread would only take turns with the writer (and evict its buffers):
      // there the caller's thread hashes each buffer as it fills.
      m_inline = hostCpusOfThisProcess() < 2;
      if (!m_inline) {
        try {
          m_background = std::make_unique<BackgroundHash>(*m_hash, kPieceSize);
        } catch (const std::exception&) {
          m_inline = true;  // no second thread: the caller's thread hashes
        }
      }
      if (m_background) {
        static_assert(kPieceSize >= 2 * kSize, "the first buffer's bytes leave room in the ring's");
        m_buf = m_background->buffer();
        std::memcpy(m_buf, m_first, m_used);
        m_capacity = kPieceSize;
        return;
      }
    }
    if (m_background) {
      m_buf = m_background->hand(m_used);
    } else {
      pass(m_buf, m_used);
    }
    m_used = 0;
  }

  // Passes bytes that may not outlive the call.
  void pass(const char* s, std::size_t n) {
    if (n == 0) return;
    if (m_text != nullptr) {
      m_text->append(s, n);
    } else if (m_background) {
      m_background->hashNow(s, n);
    } else {
      m_hash->update(s, n);
    }
  }

  static constexpr std::size_t kSize = kMostReserved;
  static constexpr std::size_t kPieceSize = std::size_t(1) << 18;
  std::string* m_text = nullptr;
  Sha256Stream* m_hash = nullptr;
  std::size_t m_used = 0;
  char m_first[kSize];
  char* m_buf = m_first;
  std::size_t m_capacity = kSize;
  bool m_inline = false;
  std::unique_ptr<BackgroundHash> m_background;  // its ring holds m_buf once it runs
};

// Writes the bytes of dump(2, ' ', false, replace) over the document as canonV3 (or canonV2)
// would leave it, without the top-level "integrity", in one pass and without copying the document.
// Structure, numbers and plain ASCII strings are written here; a string that needs escaping or is
// not plain ASCII, a float kept a number (version 2), and any binary or discarded value go to the
// library's serializer at the same indent, so both agree byte for byte.
class CanonicalWriter {
 public:
  CanonicalWriter(CanonicalSink& sink, bool v2)
      : m_sink(sink),
        m_v2(v2),
        m_library(nlohmann::detail::output_adapter_t<char>(std::shared_ptr<void>(), &sink), ' ',
                  json::error_handler_t::replace) {}

  void document(const json& doc) {
    const auto& object = doc.get_ref<const json::object_t&>();
    if (object.size() == object.count("integrity")) {
      m_sink.put("{}\n");
      return;
    }
    m_sink.put("{\n");
    bool first = true;
    for (const auto& [key, child] : object) {
      if (key == "integrity") continue;
      member(key, child, 2, first);
      first = false;
    }
    m_sink.put("\n}\n");
  }

 private:
  static constexpr char kSpaces[] = "                                                                ";
  static constexpr unsigned kIndentRun = sizeof kSpaces - 1;
  static constexpr char kLineHead[] = ",\n                                                                ";
  static_assert(sizeof kLineHead == 2 + kIndentRun + 1);
  // The longest key written in place, and the room its line head and a float's text take.
  static constexpr std::size_t kShortKey = 256;
  static constexpr std::size_t kMemberHead = 2 + kIndentRun + kShortKey + 3;
  static constexpr std::size_t kFloatLine = 2 + kIndentRun + 40;
  static constexpr std::ptrdiff_t kFloatBatch = 64;
  static_assert(kFloatBatch * kFloatLine <= CanonicalSink::kMostReserved);

  // n spaces at out (n at most kIndentRun): a whole run of 16 or of kIndentRun is copied (a copy of
  // fixed size is a few stores) and only n of it kept.
  static char* writeIndent(char* out, unsigned n) {
    if (n <= 16) {
      std::memcpy(out, kSpaces, 16);
    } else {
      std::memcpy(out, kSpaces, kIndentRun);
    }
    return out + n;
  }

  // ",\n" and n spaces at out (n at most kIndentRun), in one copy of fixed size.
  static char* writeLineHead(char* out, unsigned n) {
    if (n <= 14) {
      std::memcpy(out, kLineHead, 16);
    } else {
      std::memcpy(out, kLineHead, sizeof kLineHead - 1);
    }
    return out + 2 + n;
  }

  void indent(unsigned n) {
    for (; n > kIndentRun; n -= kIndentRun) m_sink.put(kSpaces, kIndentRun);
    char* at = m_sink.reserve(kIndentRun);
    m_sink.commit(writeIndent(at, n));
  }

  // The elements from `from` on, while they are floats, each on a line of its own at indent n (at
  // most kIndentRun): the common element of a sample series. Answers the first element that is not
  // a float. The lines go out kFloatBatch at a time under one reservation, so the write position
  // stays in a register: a commit per line would store it and load it back, since every byte
  // written through a char pointer may alias the sink's members.
  const json* floatLines(const json* from, const json* end, unsigned n, bool first) {
    while (from != end && from->is_number_float()) {
      char* out = m_sink.reserve(kFloatBatch * kFloatLine);
      const json* const stop = from + std::min<std::ptrdiff_t>(end - from, kFloatBatch);
      if (first && from != stop) {
        out = floatText(*from->get_ptr<const json::number_float_t*>(), writeIndent(out, n));
        ++from;
        first = false;
      }
      for (; from != stop && from->is_number_float(); ++from) {
        out = floatText(*from->get_ptr<const json::number_float_t*>(), writeLineHead(out, n));
      }
      m_sink.commit(out);
    }
    return from;
  }

  // The canonical text of a version-3 float at out, with room for 40 bytes. The common case is
  // written here, inline in the loops that call it; the others go to rareFloatText.
  [[gnu::always_inline]] static char* floatText(double x, char* out) {
    uint64_t digits = 0;
    int exp10 = 0;
    if (scientific14DigitsByDouble(std::fabs(x), digits, exp10)) [[likely]] {
      // 1e-8 <= |x| < 1e37, so the exponent (-8 to 37) is in the table's range.
      static_assert(kExponentTextLow <= -8 && kExponentTextHigh >= 37);
      out[0] = '"';
      out[1] = '-';
      out = writeMantissa(digits, out + 1 + (std::signbit(x) ? 1 : 0));
      const ExponentText& end = kExponentTexts[std::size_t(exp10 - kExponentTextLow)];
      std::memcpy(out, &end, sizeof end);  // room for 40 bytes: the length byte lands past the text
      return out + end.size;
    }
    return rareFloatText(x, out);
  }

  // Non-finite floats ("null"), and the digits the doubles' product cannot be sure of: kept out of
  // line, so that the loops keep the common case alone.
  [[gnu::noinline]] static char* rareFloatText(double x, char* out) {
    if (!std::isfinite(x)) {
      std::memcpy(out, "null", 4);
      return out + 4;
    }
    uint64_t digits = 0;
    int exp10 = 0;
    if (scientific14Digits(std::fabs(x), digits, exp10)) {
      *out++ = '"';
      if (std::signbit(x)) *out++ = '-';
      out = writeMantissa(digits, out);
      out = writeExponent(exp10, 1, out);
      *out++ = '"';
      return out;
    }
    char buf[48];
    formatScientific14(x, buf, sizeof buf);
    const std::string trimmed = trimExponentZeros(buf);
    *out++ = '"';
    std::memcpy(out, trimmed.data(), trimmed.size());
    out += trimmed.size();
    *out++ = '"';
    return out;
  }

  void member(const std::string& key, const json& child, unsigned at, bool first) {
    if (key.size() <= kShortKey && at <= kIndentRun && plain(key)) {
      // Separator, indent, key and ": " in one reserved stretch, and a float value with them.
      char* out = m_sink.reserve(kMemberHead + kFloatLine);
      if (!first) {
        std::memcpy(out, ",\n", 2);
        out += 2;
      }
      out = writeIndent(out, at);
      *out++ = '"';
      std::memcpy(out, key.data(), key.size());
      out += key.size();
      std::memcpy(out, "\": ", 3);
      out += 3;
      if (child.is_number_float() && !m_v2) {
        m_sink.commit(floatText(child.get_ref<const json::number_float_t&>(), out));
        return;
      }
      m_sink.commit(out);
      value(child, at);
      return;
    }
    if (!first) m_sink.put(",\n");
    indent(at);
    string(key, at);
    m_sink.put(": ");
    value(child, at);
  }

  // True for a text of printable ASCII without '"' and '\\', which the library writes as it stands.
  static bool plain(const std::string& s) {
    static constexpr auto kWrittenOtherwise = [] {
      std::array<bool, 256> table{};
      for (int b = 0; b < 256; ++b) table[std::size_t(b)] = b < 0x20 || b >= 0x80 || b == '"' || b == '\\';
      return table;
    }();
    bool otherwise = false;  // every byte looked at, without a branch each
    for (const char c : s) otherwise |= kWrittenOtherwise[static_cast<unsigned char>(c)];
    return !otherwise;
  }

  void string(const std::string& s, unsigned at) {
    if (plain(s)) {
      m_sink.write_character('"');
      m_sink.put(s);
      m_sink.write_character('"');
    } else {
      m_library.dump(json(s), true, false, 2, at);
    }
  }

  void value(const json& v, unsigned at) {
    switch (v.type()) {
      case json::value_t::object: {
        const auto& object = v.get_ref<const json::object_t&>();
        if (object.empty()) {
          m_sink.put("{}");
          return;
        }
        m_sink.put("{\n");
        bool first = true;
        for (const auto& [key, child] : object) {
          member(key, child, at + 2, first);
          first = false;
        }
        m_sink.write_character('\n');
        indent(at);
        m_sink.write_character('}');
        return;
      }
      case json::value_t::array: {
        const auto& array = v.get_ref<const json::array_t&>();
        if (array.empty()) {
          m_sink.put("[]");
          return;
        }
        m_sink.put("[\n");
        const bool float_lines = !m_v2 && at + 2 <= kIndentRun;
        const json* item = array.data();
        const json* const end = item + array.size();
        while (item != end) {
          const bool first = item == array.data();
          if (float_lines && item->is_number_float()) {
            item = floatLines(item, end, at + 2, first);
            continue;
          }
          if (!first) m_sink.put(",\n");
          indent(at + 2);
          value(*item, at + 2);
          ++item;
        }
        m_sink.write_character('\n');
        indent(at);
        m_sink.write_character(']');
        return;
      }
      case json::value_t::string: string(v.get_ref<const std::string&>(), at); return;
      case json::value_t::boolean: m_sink.put(v.get<bool>() ? std::string_view("true") : std::string_view("false")); return;
      case json::value_t::null: m_sink.put("null"); return;
      case json::value_t::number_integer: integer(v.get<json::number_integer_t>()); return;
      case json::value_t::number_unsigned: integer(v.get<json::number_unsigned_t>()); return;
      case json::value_t::number_float: number(v.get<double>(), at); return;
      case json::value_t::binary:
      case json::value_t::discarded:
      default: m_library.dump(v, true, false, 2, at); return;
    }
  }

  template <typename Int>
  void integer(Int x) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, x);
    m_sink.put(buf, std::size_t(res.ptr - buf));
  }

  void number(double x, unsigned at) {
    if (m_v2 && std::isfinite(x)) {
      m_library.dump(json(roundV2(x)), true, false, 2, at);
      return;
    }
    // Version 3: the quoted %.14e text with the exponent's leading zeros removed, as canonV3 makes it.
    m_sink.commit(floatText(x, m_sink.reserve(40)));
  }

  CanonicalSink& m_sink;
  bool m_v2;
  nlohmann::detail::serializer<json> m_library;
};

void writeCanonical(const json& doc, bool v2, CanonicalSink& sink) {
  if (!doc.is_object()) {
    // The same refusal the library gives for erasing a member of anything but an object.
    json copy = doc;
    copy.erase("integrity");
  }
  CanonicalWriter(sink, v2).document(doc);
}

}  // namespace

std::string canonicalText(const json& doc, std::string_view algo) {
  std::string text;
  CanonicalSink sink(&text);
  writeCanonical(doc, algo == kCanonV2, sink);
  return text;
}

std::string canonicalHash(const json& doc, std::string_view algo) {
  Sha256Stream hash;
  {
    CanonicalSink sink(&hash);
    writeCanonical(doc, algo == kCanonV2, sink);
  }
  return sha256Hex(hash.finish());
}

void sanitizeStringValues(json& value) {
  forEachLeaf(value, [](json& leaf) {
    if (!leaf.is_string()) return;
    auto& s = leaf.get_ref<std::string&>();
    std::string clean = sanitizeUtf8(s);
    if (clean != s) s = std::move(clean);
  });
}

}  // namespace xk
