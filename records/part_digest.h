// A worker's part file carries the SHA-256 of its own bytes, so that crash recovery seals only what
// the run wrote. The member "part_sha256" of the part's "integrity" block (outside what the seal
// covers, so the part stays sealed) holds the lower-case hex digest of the CBOR encoding of the
// document without that member, as the bounded reader gives the document back (so the writer and
// every reader encode the same value the same way).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace xk {

inline constexpr const char* kPartDigestKey = "part_sha256";

// The stored bytes of a part: the document's CBOR form with its digest member.
std::string partFileBytes(const nlohmann::json& document);

enum class PartCheck {
  verified,    // the digest matches the part's bytes
  undigested,  // readable, but it carries no digest: nothing tells it from an edited part
  damaged,     // unreadable, or its bytes are not the ones its digest was written for
};

struct CheckedPart {
  PartCheck state = PartCheck::damaged;
  std::string text;  // the document as JSON text (indent 2) without its digest; empty unless verified
};

// Reads and checks one part file (at most kMaxDocumentBytes, one CBOR item and nothing after it).
CheckedPart checkPartFile(const std::string& path);

}  // namespace xk
