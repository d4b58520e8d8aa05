#include "records/cbor_document.h"

#include <bit>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/bounded_json.h"

namespace xk {

using nlohmann::json;

std::string jsonToCbor(const std::string& json_text) {
  std::vector<std::uint8_t> bytes = json::to_cbor(json::parse(json_text, nullptr, true, false));
  return std::string(bytes.begin(), bytes.end());
}

namespace {

// True for well-formed UTF-8: no stray continuation byte, no overlong form, no surrogate, nothing
// above U+10FFFF, no sequence cut short. The JSON library's dump accepts exactly these.
bool wellFormedUtf8(const std::string& s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const unsigned char b = *p;
    if (b < 0x80) {
      ++p;
      continue;
    }
    int more = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      more = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      more = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      more = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (end - p <= more) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (int i = 2; i <= more; ++i) {
      if (p[i] < 0x80 || p[i] > 0xBF) return false;
    }
    p += more + 1;
  }
  return true;
}

bool plainText(const std::string& s) {
  unsigned char bits = 0;  // every byte looked at, without a branch each
  for (const char c : s) bits |= static_cast<unsigned char>(c);
  return bits < 0x80 || wellFormedUtf8(s);
}

// True when the library's CBOR of the value equals the CBOR of its JSON text read back: every
// float finite, every string well-formed UTF-8, no binary or discarded value.
bool encodesAsItsText(const json& value) {
  switch (value.type()) {
    case json::value_t::object:
      for (const auto& [key, child] : value.get_ref<const json::object_t&>()) {
        if (!plainText(key) || !encodesAsItsText(child)) return false;
      }
      return true;
    case json::value_t::array:
      for (const json& child : value.get_ref<const json::array_t&>()) {
        if (!encodesAsItsText(child)) return false;
      }
      return true;
    case json::value_t::string: return plainText(value.get_ref<const std::string&>());
    case json::value_t::number_float: return std::isfinite(value.get<double>());
    case json::value_t::binary:
    case json::value_t::discarded: return false;
    default: return true;
  }
}

}  // namespace

namespace {

// The CBOR the JSON library writes for a value that encodes as its text, without the library's
// writer (it passes every byte through a virtual call and makes a value of every key): the same
// heads, the same compact floats. Answers false, with out unfinished, at the first value that does
// not encode as its text (a float that is not finite, a string that is not UTF-8, a binary or
// discarded value).
class CborEncoder {
 public:
  explicit CborEncoder(std::string& out) : m_out(out) { m_out.clear(); }

  // out holds exactly the bytes written.
  void finish() { m_out.resize(m_used); }

  bool value(const json& v) {
    switch (v.type()) {
      case json::value_t::null: byte(0xF6); return true;
      case json::value_t::boolean: byte(v.get<bool>() ? 0xF5 : 0xF4); return true;
      case json::value_t::number_integer: {
        const int64_t n = v.get<int64_t>();
        if (n >= 0) {
          head(0, uint64_t(n));
        } else {
          head(1, uint64_t(-1 - n));
        }
        return true;
      }
      case json::value_t::number_unsigned: head(0, v.get<uint64_t>()); return true;
      case json::value_t::number_float: return number(v.get_ref<const json::number_float_t&>());
      case json::value_t::string: return text(v.get_ref<const std::string&>());
      case json::value_t::array: {
        const auto& array = v.get_ref<const json::array_t&>();
        head(4, array.size());
        for (const json& child : array) {
          // A sample series is mostly floats: those are written here, without the call and the
          // type switch.
          if (child.is_number_float() ? !number(child.get_ref<const json::number_float_t&>()) : !value(child)) return false;
        }
        return true;
      }
      case json::value_t::object: {
        const auto& object = v.get_ref<const json::object_t&>();
        head(5, object.size());
        for (const auto& [key, child] : object) {
          if (!text(key) || !value(child)) return false;
        }
        return true;
      }
      case json::value_t::binary:
      case json::value_t::discarded:
      default: return false;
    }
  }

 private:
  // Room for n more bytes after those written. out is kept longer than what is written (it doubles
  // when full), so that a value costs no call into the string; finish cuts it to what was written.
  char* room(std::size_t n) {
    if (n > m_out.size() - m_used) [[unlikely]] grow(n);
    char* at = m_out.data() + m_used;
    m_used += n;
    return at;
  }
  [[gnu::noinline]] void grow(std::size_t n) {
    m_out.resize(std::max(std::max(m_out.size() * 2, m_used + n), std::size_t(4096)));
  }
  void byte(unsigned b) { *room(1) = static_cast<char>(b); }

  // The type byte, then n's bytes most significant first.
  template <typename T>
  void bigEndian(unsigned type, T n) {
    char* out = room(1 + sizeof(T));
    out[0] = static_cast<char>(type);
    if constexpr (sizeof(T) == 8) {
      n = T(__builtin_bswap64(uint64_t(n)));
    } else if constexpr (sizeof(T) == 4) {
      n = T(__builtin_bswap32(uint32_t(n)));
    } else {
      n = T(__builtin_bswap16(uint16_t(n)));
    }
    std::memcpy(out + 1, &n, sizeof(T));
  }

  // The shortest head of a major type and its argument.
  void head(unsigned major, uint64_t n) {
    const unsigned m = major << 5;
    if (n <= 0x17) {
      byte(m | unsigned(n));
    } else if (n <= 0xFF) {
      char* out = room(2);
      out[0] = static_cast<char>(m | 24);
      out[1] = static_cast<char>(n);
    } else if (n <= 0xFFFF) {
      bigEndian(m | 25, uint16_t(n));
    } else if (n <= 0xFFFFFFFF) {
      bigEndian(m | 26, uint32_t(n));
    } else {
      bigEndian(m | 27, n);
    }
  }

  bool number(double x) {
    if (!std::isfinite(x)) return false;
    // A double that a float holds exactly is stored as the float.
    if (x >= double(std::numeric_limits<float>::lowest()) && x <= double(std::numeric_limits<float>::max()) &&
        double(static_cast<float>(x)) == x) {
      bigEndian(0xFA, std::bit_cast<uint32_t>(static_cast<float>(x)));
    } else {
      bigEndian(0xFB, std::bit_cast<uint64_t>(x));
    }
    return true;
  }

  bool text(const std::string& s) {
    if (!plainText(s)) return false;
    head(3, s.size());
    std::memcpy(room(s.size()), s.data(), s.size());
    return true;
  }

  std::string& m_out;
  std::size_t m_used = 0;
};

}  // namespace

std::string documentToCbor(const json& doc) {
  std::string bytes;
  CborEncoder encoder(bytes);
  if (encoder.value(doc)) {
    encoder.finish();
    return bytes;
  }
  // A document the direct encoding would store differently (rare) goes the long way, through its
  // text, which also raises the errors that text raises.
  return jsonToCbor(doc.dump(2, ' ', false));
}

std::string loadRunJson(const std::string& path) {
  std::string refusal;
  return loadRunJson(path, refusal);
}

namespace {

// The one CBOR item the file at path holds, as decoded; discarded when loadRunJson gives no text.
json readStoredDocument(const std::string& path, std::string& refusal) {
  refusal.clear();
  const json none(json::value_t::discarded);
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    refusal = "a folder, not a file";
    return none;
  }
  errno = 0;
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    // A file that is not there keeps the reader's own "cannot open or decode"; any other reason
    // ("Permission denied") is the system's.
    if (errno != 0 && errno != ENOENT) refusal = std::strerror(errno);
    return none;
  }
  file.seekg(0, std::ios::end);
  std::streamoff size = file.tellg();
  if (size <= 0) return none;
  if (static_cast<unsigned long long>(size) > kMaxDocumentBytes) {
    refusal = "larger than 1 GiB (the largest any reader takes)";
    return none;
  }
  file.seekg(0, std::ios::beg);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  if (!file.read(bytes.data(), size)) return none;

  std::istringstream in(std::move(bytes));
  std::string why;
  json value = readCborItemBounded(in, why);
  if (value.is_discarded()) {
    if (isContentRefusal(why)) refusal = why;
    return none;
  }
  if (in.peek() != std::char_traits<char>::eof()) return none;
  return value;
}

}  // namespace

std::string loadRunJson(const std::string& path, std::string& refusal) {
  try {
    const json value = readStoredDocument(path, refusal);
    if (value.is_discarded()) return "";
    return value.dump(2, ' ', false, json::error_handler_t::replace);
  } catch (...) {
    return "";
  }
}

json loadRunDocument(const std::string& path, std::string& refusal) {
  try {
    json value = readStoredDocument(path, refusal);
    if (value.is_discarded() || encodesAsItsText(value)) return value;
    // A float that is not finite or a string that is not UTF-8 (rare): the value its text reads
    // back as, the long way; null when that text does not read back.
    json read_back = parseJsonBounded(value.dump(2, ' ', false, json::error_handler_t::replace));
    return read_back.is_discarded() ? json() : read_back;
  } catch (...) {
    return json(json::value_t::discarded);
  }
}

}  // namespace xk
