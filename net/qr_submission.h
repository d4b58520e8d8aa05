// The offline hand-off of a run's verdict: a short binary record that a phone carries to the results
// server inside a link. The record holds the verdict, the first half of the run's integrity hash,
// the machine id, the time, a random nonce and, when the local store holds report-signing material,
// an Ed25519 signature.
//
// Byte layout (integers big-endian, byte fields padded with zero bytes to their width):
//
//   offset width  content
//      0     1    format version, always 1
//      1     1    verdict: 0 Pass, 1 Warning, 2 Fail, 3 none (also a simulated card, a measurement)
//      2    16    machine id (host id decoded from hex)
//     18    16    run hash (integrity hash decoded from hex)
//     34     4    unix time in seconds, low 32 bits
//     38    16    nonce
//     54     4    reserved, 0
//     58     8    key id      } only when signed: the first 8 bytes of the SHA-256 of the signer's
//     66    64    signature   } public key as lower-case hex text; Ed25519 over bytes 0..57
//
// The link is the relay base in upper case, "/S/" and the base32 text of the record, so that the
// whole link fits the QR alphanumeric alphabet.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace xk {

inline constexpr uint8_t kQrFormatVersion = 1;
inline constexpr std::size_t kQrBodyBytes = 58;
inline constexpr std::size_t kQrKeyIdBytes = 8;
inline constexpr std::size_t kQrSignatureBytes = 64;
inline constexpr std::size_t kQrSignedBytes = kQrBodyBytes + kQrKeyIdBytes + kQrSignatureBytes;

struct QrSubmission {
  uint8_t verdict = 3;
  std::vector<uint8_t> machine_id;  // at most 16 bytes; fewer are padded with zeros
  std::vector<uint8_t> run_hash;    // at most 16 bytes; fewer are padded with zeros
  uint32_t unix_time = 0;
  std::array<uint8_t, 16> nonce{};
  uint32_t reserved = 0;
  std::vector<uint8_t> key_id;     // 8 bytes, or empty when unsigned
  std::vector<uint8_t> signature;  // 64 bytes, or empty when unsigned

  // Signs the 58-byte body with the seed (64 hex digits). Refuses, changing nothing, unless key_id
  // has 8 bytes; when the seed gives no signature the record stays unsigned. True when signed.
  bool sign(std::string_view seed_hex, const std::vector<uint8_t>& key_id);
  bool isSigned() const {
    return key_id.size() == kQrKeyIdBytes && signature.size() == kQrSignatureBytes;
  }
};

// Bytes 0..57 of the layout.
std::vector<uint8_t> qrSubmissionBody(const QrSubmission& record);
// The whole record: 58 bytes, or 130 when signed.
std::vector<uint8_t> qrSubmissionBytes(const QrSubmission& record);

// What a record takes from the machine besides the run document.
struct QrSubmissionSources {
  std::string host_id;  // hex text; empty when the machine id cannot be read
  uint32_t unix_time = 0;
  std::array<uint8_t, 16> nonce{};
  std::string data_dir;  // the local store; empty when there is none
};

// This machine's: hostId(), the current time, 16 draws of the random device and dataDir().
QrSubmissionSources qrMachineSources();

// The record of a run document (JSON text); nothing when it carries no integrity hash. The verdict
// is the one the result screens show: "run"."verdict", exactly as written ("pass" is not "Pass"),
// Fail for a card judged faulty, none for a simulated card or an outcome that is no health verdict
// (a measurement, card details, an incomplete or untested card). The record is signed
// when the store's "report_sig" holds a usable seed and the document's seal holds (sealHolds); the
// seed is wiped after use. unix_time is the time the record is made, not the run's.
std::optional<QrSubmission> qrSubmitPayload(std::string_view run_json, const QrSubmissionSources& sources);
std::optional<QrSubmission> qrSubmitPayload(std::string_view run_json);

// XK_QR_RELAY when set and not empty, else the server the run's results go to (serverBaseUrl of
// server_url: the given server, XK_SERVER_URL, the built-in one); ASCII letters upper-cased.
std::string qrRelayBaseUrl(const std::string& server_url = "");
// relay_base + "/S/" + the base32 text of the record; nothing is trimmed from the base.
std::string qrSubmitUrl(const QrSubmission& record, const std::string& relay_base);

// RFC 4648 base32 ("A".."Z", "2".."7"), most significant bits first, no "=" padding.
std::string base32Encode(const uint8_t* bytes, std::size_t size);
std::string base32Encode(const std::vector<uint8_t>& bytes);

// The longest prefix of hex pairs (either case), at most max_bytes of them: decoding stops at the
// first pair that is not two hex digits and at a lone last character. Unlike the strict hexDecode
// of the integrity records, this never fails; it answers what it could read.
std::vector<uint8_t> hexDecodePrefix(std::string_view text, std::size_t max_bytes);

}  // namespace xk
