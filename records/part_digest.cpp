#include "records/part_digest.h"

#include <fstream>
#include <sstream>

#include "core/bounded_json.h"
#include "core/sha256.h"
#include "records/cbor_document.h"

namespace xk {

using nlohmann::json;

namespace {

json readOneCborItem(const std::string& bytes) {
  std::istringstream in(bytes);
  json value = readCborItemBounded(in);
  if (value.is_discarded() || in.peek() != std::char_traits<char>::eof()) return json(json::value_t::discarded);
  return value;
}

std::string digestOf(const json& document) {
  std::string bytes;
  json::to_cbor(document, bytes);
  return sha256Hex(bytes);
}

}  // namespace

std::string partFileBytes(const json& document) {
  json stored = readOneCborItem(documentToCbor(document));
  auto integrity = stored.is_object() ? stored.find("integrity") : stored.end();
  if (!stored.is_object() || integrity == stored.end() || !integrity->is_object()) {
    return documentToCbor(document);  // not a sealed document: nothing to hold the digest
  }
  integrity->erase(kPartDigestKey);
  const std::string digest = digestOf(stored);
  (*integrity)[kPartDigestKey] = digest;
  std::string bytes;
  json::to_cbor(stored, bytes);
  return bytes;
}

CheckedPart checkPartFile(const std::string& path) {
  CheckedPart checked;
  std::ifstream file(path, std::ios::binary);
  if (!file) return checked;
  std::string bytes;
  char chunk[65536];
  while (file.read(chunk, sizeof chunk) || file.gcount() > 0) {
    bytes.append(chunk, static_cast<size_t>(file.gcount()));
    if (bytes.size() > kMaxDocumentBytes) return checked;
  }
  json document = readOneCborItem(bytes);
  if (!document.is_object()) return checked;
  const auto integrity = document.find("integrity");
  const bool holds_digest =
      integrity != document.end() && integrity->is_object() && integrity->contains(kPartDigestKey);
  // Every part this program writes carries its digest: one without it may be anything.
  if (!holds_digest) {
    checked.state = PartCheck::undigested;
    return checked;
  }
  const json& digest = (*integrity)[kPartDigestKey];
  const std::string written = digest.is_string() ? digest.get<std::string>() : std::string();
  integrity->erase(kPartDigestKey);
  if (written != digestOf(document)) return checked;
  checked.state = PartCheck::verified;
  checked.text = document.dump(2, ' ', false, json::error_handler_t::replace);
  return checked;
}

}  // namespace xk
