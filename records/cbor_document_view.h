// A stored document's CBOR bytes, checked once and then read in place: for a reader that takes a
// few members of each of many documents (the fleet scan) and would otherwise build every value of
// each.
//
// The view takes only the plain form this program writes: one item with definite lengths, maps
// whose keys are text in strictly ascending byte order (so no key twice), floats that are finite,
// text that is well-formed UTF-8, no tag, no byte string, no simple value but false, true and null,
// strings and nesting within the readers' bounds, nothing after the item. For those bytes every
// value reads as loadRunDocument reads it. For any other bytes (damaged, refused, or a value whose
// text reads back differently) build answers false and the caller reads the document through
// loadRunDocument, which decides what they mean.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace xk {

class CborDocumentView {
 public:
  enum class Kind : std::uint8_t {
    none, null, boolean, unsigned_integer, negative_integer, floating, text, array, map
  };

 private:
  // One value, in document order; a container's values follow it.
  struct Node {
    Kind kind;
    std::uint32_t count;  // text: bytes; array: elements; map: members
    std::uint32_t end;    // nodes from this one to the one after its last value (1 for a scalar)
    union {
      bool boolean;
      std::uint64_t unsigned_integer;
      std::int64_t negative_integer;
      double floating;
      const char* text;
    };
  };

 public:

  // One value of the document; a Value of kind none stands for a member that is not there.
  class Value {
   public:
    Value() = default;

    Kind kind() const { return m_node ? m_node->kind : Kind::none; }
    explicit operator bool() const { return m_node != nullptr; }
    bool isObject() const { return kind() == Kind::map; }
    bool isArray() const { return kind() == Kind::array; }
    bool isString() const { return kind() == Kind::text; }
    bool isNumber() const;

    // The text of a string; empty for any other kind.
    std::string_view text() const;
    // A number's value as a double (as the JSON value's get<double> gives it); 0 for other kinds.
    double number() const;
    // Elements of an array, members of a map; 0 for other kinds.
    std::size_t size() const { return m_node && (isArray() || isObject()) ? m_node->count : 0; }

    // The member of a map under key; none when absent or when this is not a map.
    Value find(std::string_view key) const;

    // Calls f(Value) for each element of an array, in order; nothing for other kinds.
    template <typename F>
    void forEachElement(F&& f) const {
      if (!isArray()) return;
      for (const Node* n = m_node + 1; n != m_node + m_node->end; n += n->end) f(Value(n));
    }
    // Calls f(std::string_view key, Value) for each member of a map, in key order.
    template <typename F>
    void forEachMember(F&& f) const {
      if (!isObject()) return;
      for (const Node* n = m_node + 1; n != m_node + m_node->end;) {
        const Node* value = n + n->end;
        f(std::string_view(n->text, n->count), Value(value));
        n = value + value->end;
      }
    }

    // The same value as a JSON value (the value loadRunDocument gives of it); null for none.
    nlohmann::json toJson() const;

   private:
    friend class CborDocumentView;
    explicit Value(const Node* node) : m_node(node) {}
    const Node* m_node = nullptr;
  };

  // Checks the bytes and indexes their values; false when they are not of the plain form above.
  // The bytes must stay alive and unchanged while the view's values are read. A view can be built
  // again over other bytes; it keeps its memory for the next document.
  bool build(std::string_view bytes);
  // The document's top value; none when build has not succeeded.
  Value root() const { return m_built ? Value(m_nodes.data()) : Value(); }

 private:
  bool item(int depth);

  std::vector<Node> m_nodes;
  const unsigned char* m_at = nullptr;
  const unsigned char* m_end = nullptr;
  bool m_built = false;
};

}  // namespace xk
