#include "records/cbor_document.h"

#include <cmath>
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
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return wellFormedUtf8(s);
  }
  return true;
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

std::string documentToCbor(const json& doc) {
  // A document the direct encoding would store differently (rare) goes the long way, through its
  // text, which also raises the errors that text raises.
  if (!encodesAsItsText(doc)) return jsonToCbor(doc.dump(2, ' ', false));
  std::string bytes;
  json::to_cbor(doc, bytes);
  return bytes;
}

std::string loadRunJson(const std::string& path) {
  std::string refusal;
  return loadRunJson(path, refusal);
}

std::string loadRunJson(const std::string& path, std::string& refusal) {
  refusal.clear();
  try {
    std::ifstream file(path, std::ios::binary);
    if (!file) return "";
    file.seekg(0, std::ios::end);
    std::streamoff size = file.tellg();
    if (size <= 0) return "";
    if (static_cast<unsigned long long>(size) > kMaxDocumentBytes) {
      refusal = "larger than 1 GiB (the largest any reader takes)";
      return "";
    }
    file.seekg(0, std::ios::beg);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    if (!file.read(bytes.data(), size)) return "";

    std::istringstream in(std::move(bytes));
    std::string why;
    json value = readCborItemBounded(in, why);
    if (value.is_discarded()) {
      if (isContentRefusal(why)) refusal = why;
      return "";
    }
    if (in.peek() != std::char_traits<char>::eof()) return "";
    return value.dump(2, ' ', false, json::error_handler_t::replace);
  } catch (...) {
    return "";
  }
}

}  // namespace xk
