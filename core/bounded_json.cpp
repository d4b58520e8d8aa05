#include "core/bounded_json.h"

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace xk {
namespace {

using nlohmann::json;

constexpr const char* kLongStringRefusal = "a string longer than 16 MiB (the longest any reader takes)";
constexpr const char* kByteStringRefusal = "a byte string (no document of this program holds one)";
constexpr const char* kDepthRefusal = "nested deeper than 256 levels";
constexpr const char* kRepeatedKeyRefusal = "a map that holds one key twice";
// Followed by the value and where it stands: "an integer -18446744073709551604 below -2^63 (the least
// any reader keeps) at /run/generated_at_unix_ms".
constexpr std::string_view kIntegerRefusal = "an integer ";
static_assert(kMaxStringBytes == std::size_t(16) << 20 && kMaxJsonDepth == 256, "the refusals name the bounds");

// Builds the value through the library's own DOM builder, refusing to open a container past the
// depth limit; the parser stops as soon as an event is refused.
class BoundedSax {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  // cbor: the events come from a CBOR item (which also asks for unique keys).
  BoundedSax(json& root, bool cbor) : m_dom(root, false), m_root(root), m_cbor(cbor) {}

  bool null() { return m_dom.null(); }
  bool boolean(bool v) { return m_dom.boolean(v); }
  bool number_integer(number_integer_t v) {
    // The library hands a CBOR negative integer (major type 1, argument a) over as -1 - a in 64
    // bits; an argument of 2^63 or more, a value below -2^63, wraps to a number >= 0 that other
    // readers do not see. No negative integer of a CBOR item ever arrives as one >= 0 otherwise.
    if (m_cbor && v >= 0) {
      m_why = std::string(kIntegerRefusal) + integerBelowInt64(v) + " below -2^63 (the least any reader keeps) at " +
              place();
      return false;
    }
    return m_dom.number_integer(v);
  }
  bool number_unsigned(number_unsigned_t v) { return m_dom.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return m_dom.number_float(v, s); }
  bool string(string_t& v) { return fits(v.size()) && m_dom.string(v); }
  bool binary(binary_t&) {
    m_why = kByteStringRefusal;
    return false;
  }
  bool start_object(std::size_t n) {
    if (m_cbor) m_levels.push_back({});
    return deeper() && m_dom.start_object(n);
  }
  bool key(string_t& k) {
    if (!fits(k.size())) return false;
    if (m_cbor) {
      const auto [at, fresh] = m_levels.back().keys.insert(k);
      if (!fresh) {
        m_why = kRepeatedKeyRefusal;
        return false;
      }
      m_levels.back().key = &*at;
    }
    return m_dom.key(k);
  }
  bool end_object() {
    --m_depth;
    if (m_cbor) m_levels.pop_back();
    return m_dom.end_object();
  }
  bool start_array(std::size_t n) {
    if (m_cbor) m_levels.push_back({.array = true});
    return deeper() && m_dom.start_array(n);
  }
  bool end_array() {
    --m_depth;
    if (m_cbor) m_levels.pop_back();
    return m_dom.end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // The library's text: "[json.exception.parse_error.101] parse error at line 1, column 5: ..."
    // for a JSON text, "... parse error at byte 7: ..." for CBOR.
    const std::string text = e.what();
    if (const size_t line = text.find(" at line "); line != std::string::npos) {
      m_why = text.substr(line + 4);
    } else if (const size_t byte = text.find(" at byte "); byte != std::string::npos) {
      m_why = text.substr(byte + 1);
    } else {
      m_why = text;
    }
    return false;
  }

  // Why the parse stopped; empty when it did not.
  const std::string& why() const { return m_why; }

 private:
  bool fits(std::size_t size) {
    if (size <= kMaxStringBytes) return true;
    m_why = kLongStringRefusal;
    return false;
  }
  bool deeper() {
    if (++m_depth <= kMaxJsonDepth) return true;
    m_why = kDepthRefusal;
    return false;
  }

  // The value a CBOR reader of its own meets: v - 2^64, in decimal.
  static std::string integerBelowInt64(number_integer_t v) {
    unsigned __int128 magnitude = (static_cast<unsigned __int128>(1) << 64) - static_cast<uint64_t>(v);
    std::string digits;
    for (; magnitude != 0; magnitude /= 10) digits.insert(digits.begin(), char('0' + int(magnitude % 10)));
    return "-" + digits;
  }

  // Where the next value goes, as a JSON pointer ("/run/generated_at_unix_ms", "/gpus/0/power"):
  // the partly built value holds every open container, an array's next element at its size.
  std::string place() const {
    if (m_levels.empty()) return "the top of the item";
    json::json_pointer pointer;
    const json* node = &m_root;
    for (std::size_t i = 0; i < m_levels.size(); ++i) {
      const bool last = i + 1 == m_levels.size();
      if (m_levels[i].array) {
        const std::size_t size = node->size();
        pointer /= last ? size : size - 1;
        if (!last) node = &node->back();
      } else {
        const std::string& key = m_levels[i].key != nullptr ? *m_levels[i].key : std::string();
        pointer /= key;
        if (!last) node = &node->at(key);
      }
    }
    return pointer.to_string();
  }

  // An open array or map of a CBOR item: a map's keys so far and the latest of them.
  struct Level {
    bool array = false;
    std::set<std::string> keys = {};
    const std::string* key = nullptr;
  };

  std::string m_why;
  nlohmann::detail::json_sax_dom_parser<json> m_dom;
  const json& m_root;
  int m_depth = 0;
  bool m_cbor;
  std::vector<Level> m_levels;  // the open containers of a CBOR item, outermost first
};

}  // namespace

json parseJsonBounded(std::string_view text) {
  std::string why;
  return parseJsonBounded(text, why);
}

json parseJsonBounded(std::string_view text, std::string& why) {
  why.clear();
  if (text.size() > kMaxDocumentBytes) {
    why = "larger than 1 GiB (the largest any reader takes)";
    return json(json::value_t::discarded);
  }
  json out;
  try {
    BoundedSax sax(out, false);
    if (json::sax_parse(text.begin(), text.end(), &sax, json::input_format_t::json, true)) return out;
    why = sax.why().empty() ? "not a JSON text" : sax.why();
  } catch (const std::exception& e) {
    why = e.what();
  }
  return json(json::value_t::discarded);
}

json readCborItemBounded(std::istream& in) {
  std::string why;
  return readCborItemBounded(in, why);
}

json readCborItemBounded(std::istream& in, std::string& why) {
  why.clear();
  json out;
  try {
    BoundedSax sax(out, true);
    // Not strict: the stream may go on after the item. Tags are errors by default.
    if (json::sax_parse(in, &sax, json::input_format_t::cbor, false)) return out;
    why = sax.why().empty() ? "not a CBOR item" : sax.why();
  } catch (const std::exception& e) {
    why = e.what();
  }
  return json(json::value_t::discarded);
}

bool isContentRefusal(const std::string& why) {
  for (const char* refusal : {kLongStringRefusal, kByteStringRefusal, kDepthRefusal, kRepeatedKeyRefusal}) {
    if (why == refusal) return true;
  }
  return why.starts_with(kIntegerRefusal);
}

int jsonDepth(const json& value) {
  if (!value.is_structured()) return 0;
  // Iterative, so a value of any depth is measured without deep recursion.
  int deepest = 0;
  std::vector<std::pair<const json*, int>> todo{{&value, 1}};
  while (!todo.empty()) {
    auto [v, depth] = todo.back();
    todo.pop_back();
    if (depth > deepest) deepest = depth;
    for (const auto& child : *v) {
      if (child.is_structured()) todo.push_back({&child, depth + 1});
    }
  }
  return deepest;
}

namespace {

constexpr std::string_view kRepeatedJsonKeyStart = "the key \"";
constexpr std::string_view kRepeatedJsonKeyEnd = "\" appears twice in one object";

// Follows a JSON text's events only to find the first object that holds one key twice.
class RepeatedKeyFinder {
 public:
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(json::number_integer_t) { return true; }
  bool number_unsigned(json::number_unsigned_t) { return true; }
  bool number_float(json::number_float_t, const json::string_t&) { return true; }
  bool string(json::string_t&) { return true; }
  bool binary(json::binary_t&) { return true; }
  bool start_object(std::size_t) {
    m_keys.emplace_back();
    return true;
  }
  bool key(json::string_t& k) {
    if (m_keys.back().insert(k).second) return true;
    m_repeated = k;
    return false;
  }
  bool end_object() {
    m_keys.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  // The key given twice; nullopt when none was.
  const std::optional<std::string>& repeated() const { return m_repeated; }

 private:
  std::vector<std::set<std::string>> m_keys;  // the keys of each open object
  std::optional<std::string> m_repeated;
};

}  // namespace

json parseJsonBoundedUniqueKeys(std::string_view text, std::string& why) {
  json doc = parseJsonBounded(text, why);
  if (doc.is_discarded()) return doc;
  // The text parsed within the bounds, so a second walk of it is as bounded.
  RepeatedKeyFinder finder;
  try {
    json::sax_parse(text.begin(), text.end(), &finder, json::input_format_t::json, true);
  } catch (const std::exception&) {
  }
  if (!finder.repeated()) return doc;
  const std::string& key = *finder.repeated();
  const std::string shown = key.size() > 64 ? key.substr(0, 64) + "..." : key;
  why = std::string(kRepeatedJsonKeyStart).append(shown).append(kRepeatedJsonKeyEnd);
  return json(json::value_t::discarded);
}

bool isRepeatedKeyRefusal(const std::string& why) {
  return why.starts_with(kRepeatedJsonKeyStart) && why.ends_with(kRepeatedJsonKeyEnd);
}

}  // namespace xk
