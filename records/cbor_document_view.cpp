#include "records/cbor_document_view.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "core/bounded_json.h"
#include "core/utf8.h"

namespace xk {

using nlohmann::json;

bool CborDocumentView::Value::isNumber() const {
  const Kind k = kind();
  return k == Kind::unsigned_integer || k == Kind::negative_integer || k == Kind::floating;
}

std::string_view CborDocumentView::Value::text() const {
  return isString() ? std::string_view(m_node->text, m_node->count) : std::string_view();
}

double CborDocumentView::Value::number() const {
  switch (kind()) {
    case Kind::unsigned_integer: return static_cast<double>(m_node->unsigned_integer);
    case Kind::negative_integer: return static_cast<double>(m_node->negative_integer);
    case Kind::floating: return m_node->floating;
    default: return 0;
  }
}

CborDocumentView::Value CborDocumentView::Value::find(std::string_view key) const {
  if (!isObject()) return Value();
  // The keys ascend, so the walk ends at the first one not below the key.
  for (const Node* n = m_node + 1; n != m_node + m_node->end;) {
    const Node* value = n + n->end;
    const std::string_view k(n->text, n->count);
    if (k >= key) return k == key ? Value(value) : Value();
    n = value + value->end;
  }
  return Value();
}

json CborDocumentView::Value::toJson() const {
  switch (kind()) {
    case Kind::none:
    case Kind::null: return nullptr;
    case Kind::boolean: return m_node->boolean;
    case Kind::unsigned_integer: return m_node->unsigned_integer;
    case Kind::negative_integer: return m_node->negative_integer;
    case Kind::floating: return m_node->floating;
    case Kind::text: return std::string(text());
    case Kind::array: {
      json out = json::array();
      forEachElement([&](Value v) { out.push_back(v.toJson()); });
      return out;
    }
    case Kind::map: {
      json out = json::object();
      forEachMember([&](std::string_view k, Value v) { out[std::string(k)] = v.toJson(); });
      return out;
    }
  }
  return nullptr;
}

bool CborDocumentView::build(std::string_view bytes) {
  m_built = false;
  m_nodes.clear();
  m_at = reinterpret_cast<const unsigned char*>(bytes.data());
  m_end = m_at + bytes.size();
  m_built = !bytes.empty() && bytes.size() <= kMaxDocumentBytes && item(1) && m_at == m_end;
  return m_built;
}

// Reads one item at m_at into m_nodes. depth: the nesting a container here would have.
bool CborDocumentView::item(int depth) {
  if (m_at == m_end) return false;
  const unsigned major = *m_at >> 5, low = *m_at & 0x1F;
  ++m_at;
  // The argument of the head: directly in its low bits, or in the 1, 2, 4 or 8 bytes after it.
  std::uint64_t argument = low;
  if (low >= 24) {
    if (low > 27 || major == 7) {
      // Major 7 takes its floats below; an indefinite length or a reserved head is not plain.
      if (major != 7) return false;
    } else {
      const std::size_t width = std::size_t(1) << (low - 24);
      if (std::size_t(m_end - m_at) < width) return false;
      argument = 0;
      for (std::size_t i = 0; i < width; ++i) argument = argument << 8 | m_at[i];
      m_at += width;
    }
  }
  const std::size_t at = m_nodes.size();
  Node& node = m_nodes.emplace_back();
  node.count = 0;
  node.end = 1;
  node.unsigned_integer = 0;
  switch (major) {
    case 0: node.kind = Kind::unsigned_integer; node.unsigned_integer = argument; return true;
    case 1:
      // Below -2^63 the JSON value cannot hold it.
      if (argument > std::uint64_t(std::numeric_limits<std::int64_t>::max())) return false;
      node.kind = Kind::negative_integer;
      node.negative_integer = -1 - std::int64_t(argument);
      return true;
    case 3: {
      if (argument > kMaxStringBytes || argument > std::uint64_t(m_end - m_at)) return false;
      const std::string_view text(reinterpret_cast<const char*>(m_at), std::size_t(argument));
      if (!isWellFormedUtf8(text)) return false;
      node.kind = Kind::text;
      node.count = std::uint32_t(argument);
      node.text = text.data();
      m_at += argument;
      return true;
    }
    case 4:
    case 5: {
      // Every value takes at least a byte, so a count beyond the bytes left is not a document.
      const std::uint64_t values = major == 5 ? argument * 2 : argument;
      if (depth > kMaxJsonDepth || argument > std::uint64_t(m_end - m_at) || values > std::uint64_t(m_end - m_at))
        return false;
      node.kind = major == 5 ? Kind::map : Kind::array;
      node.count = std::uint32_t(argument);
      const unsigned char* previous_key = nullptr;
      std::size_t previous_size = 0;
      for (std::uint64_t i = 0; i < argument; ++i) {
        if (major == 5) {
          const std::size_t key = m_nodes.size();
          if (m_at == m_end || *m_at >> 5 != 3 || !item(depth + 1)) return false;
          // Ascending keys: the order the JSON value keeps them in, and none twice.
          const Node& k = m_nodes[key];
          const std::string_view this_key(k.text, k.count);
          if (previous_key != nullptr &&
              !(std::string_view(reinterpret_cast<const char*>(previous_key), previous_size) < this_key))
            return false;
          previous_key = reinterpret_cast<const unsigned char*>(k.text);
          previous_size = k.count;
        }
        if (!item(depth + 1)) return false;
      }
      m_nodes[at].end = std::uint32_t(m_nodes.size() - at);
      return true;
    }
    case 7: {
      double value = 0;
      if (low == 20 || low == 21) {
        node.kind = Kind::boolean;
        node.boolean = low == 21;
        return true;
      }
      if (low == 22) {
        node.kind = Kind::null;
        return true;
      }
      const std::size_t width = low == 25 ? 2 : low == 26 ? 4 : low == 27 ? 8 : 0;
      if (width == 0 || std::size_t(m_end - m_at) < width) return false;
      std::uint64_t bits = 0;
      for (std::size_t i = 0; i < width; ++i) bits = bits << 8 | m_at[i];
      m_at += width;
      if (width == 2) {
        // Half precision, as the JSON library widens it.
        const int exponent = int(bits >> 10) & 0x1F;
        const unsigned mantissa = unsigned(bits) & 0x3FF;
        if (exponent == 31) return false;
        value = exponent == 0 ? std::ldexp(mantissa, -24) : std::ldexp(mantissa + 1024, exponent - 25);
        if (bits & 0x8000) value = -value;
      } else if (width == 4) {
        float f;
        const std::uint32_t b32 = std::uint32_t(bits);
        std::memcpy(&f, &b32, sizeof f);
        value = double(f);
      } else {
        std::memcpy(&value, &bits, sizeof value);
      }
      if (!std::isfinite(value)) return false;
      node.kind = Kind::floating;
      node.floating = value;
      return true;
    }
    default: return false;  // a byte string, a tag
  }
}

}  // namespace xk
