#include "core/bounded_json.h"

#include <set>
#include <string>
#include <vector>

namespace xk {
namespace {

using nlohmann::json;

constexpr const char* kLongStringRefusal = "a string longer than 16 MiB (the longest any reader takes)";
constexpr const char* kByteStringRefusal = "a byte string (no document of this program holds one)";
constexpr const char* kDepthRefusal = "nested deeper than 256 levels";
constexpr const char* kRepeatedKeyRefusal = "a map that holds one key twice";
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

  BoundedSax(json& root, bool unique_keys) : m_dom(root, false), m_unique_keys(unique_keys) {}

  bool null() { return m_dom.null(); }
  bool boolean(bool v) { return m_dom.boolean(v); }
  bool number_integer(number_integer_t v) { return m_dom.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return m_dom.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return m_dom.number_float(v, s); }
  bool string(string_t& v) { return fits(v.size()) && m_dom.string(v); }
  bool binary(binary_t&) {
    m_why = kByteStringRefusal;
    return false;
  }
  bool start_object(std::size_t n) {
    if (m_unique_keys) m_keys.emplace_back();
    return deeper() && m_dom.start_object(n);
  }
  bool key(string_t& k) {
    if (!fits(k.size())) return false;
    if (m_unique_keys && !m_keys.back().insert(k).second) {
      m_why = kRepeatedKeyRefusal;
      return false;
    }
    return m_dom.key(k);
  }
  bool end_object() {
    --m_depth;
    if (m_unique_keys) m_keys.pop_back();
    return m_dom.end_object();
  }
  bool start_array(std::size_t n) { return deeper() && m_dom.start_array(n); }
  bool end_array() {
    --m_depth;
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

  std::string m_why;
  nlohmann::detail::json_sax_dom_parser<json> m_dom;
  int m_depth = 0;
  bool m_unique_keys;
  std::vector<std::set<std::string>> m_keys;  // the keys of each open map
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
  return false;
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

}  // namespace xk
