#include "records/cbor_document.h"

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

std::string loadRunJson(const std::string& path) {
  try {
    std::ifstream file(path, std::ios::binary);
    if (!file) return "";
    file.seekg(0, std::ios::end);
    std::streamoff size = file.tellg();
    if (size <= 0 || static_cast<unsigned long long>(size) > kMaxDocumentBytes) return "";
    file.seekg(0, std::ios::beg);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    if (!file.read(bytes.data(), size)) return "";

    std::istringstream in(std::move(bytes));
    json value = readCborItemBounded(in);
    if (value.is_discarded() || in.peek() != std::char_traits<char>::eof()) return "";
    return value.dump(2, ' ', false, json::error_handler_t::replace);
  } catch (...) {
    return "";
  }
}

}  // namespace xk
