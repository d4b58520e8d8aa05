/*
 * Packs a run's verdict into a small binary record and spells it as a link. qrSubmitPayload takes
 * the hash and verdict from the run's JSON and the rest from QrSubmissionSources, and signs when
 * the store and the seal allow it. qrSubmissionBytes lays out the record, and qrSubmitUrl puts its
 * base32 text behind the relay base that qrRelayBaseUrl gives. Signing and sending share
 * qrSubmissionBody, so its field order and widths are part of what a signature covers.
 */
#include "net/qr_submission.h"

#include <ctime>
#include <random>

#include <nlohmann/json.hpp>

#include "core/bounded_json.h"
#include "core/local_store.h"
#include "core/secure_wipe.h"
#include "core/sha256.h"
#include "judge/stored_assessment.h"
#include "judge/tldr_word.h"
#include "net/http_post.h"
#include "records/integrity/ed25519.h"
#include "records/integrity/integrity.h"

namespace xk {

namespace {

// Writes width bytes whatever the size: 5 bytes in a width of 16 get 11 zeros, and 20 are cut to
// 16. The fields that follow thus keep their offsets.
void putBytes(std::vector<uint8_t>& out, const uint8_t* bytes, std::size_t size, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) out.push_back(i < size ? bytes[i] : 0);
}

void putU32(std::vector<uint8_t>& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The verdict the result screens show: the run's verdict text, except that a card judged faulty is
// Fail, and a run whose cards were simulated, or whose outcome is no health verdict (a measurement,
// card details, an incomplete or untested card), carries none.
uint8_t verdictCode(std::string_view run_json) {
  const nlohmann::json doc = parseJsonBounded(run_json);
  if (!doc.is_object()) return 3;
  const StoredAssessment stored = readStoredAssessment(doc);
  if (stored.cards_listed) {
    bool fault = false, health = true;
    for (const StoredCard& card : stored.cards) {
      if (card.written == nullptr) continue;  // not a card entry
      // This ends the scan at once, so a simulated card outweighs a fault found on an earlier one.
      if (card.simulated) return 3;
      const std::string word = outcomeWordKey(card.tldr);
      if (word == "tldr.word.fault") fault = true;
      // An empty word leaves health as it is. Other words outside this list withhold the verdict,
      // unless some card is at fault, since fault is tested first below.
      if (word != "tldr.word.fault" && word != "tldr.word.no_faults_found" && word != "tldr.word.certified" &&
          word != "tldr.word.anomaly" && !word.empty()) {
        health = false;
      }
    }
    if (fault) return 2;
    if (!health) return 3;
  }
  const auto run = doc.find("run");
  if (run == doc.end() || !run->is_object()) return 3;
  const auto verdict = run->find("verdict");
  if (verdict == run->end() || !verdict->is_string()) return 3;
  const std::string& text = verdict->get_ref<const std::string&>();
  if (text == "Pass") return 0;
  if (text == "Warning") return 1;
  if (text == "Fail") return 2;
  return 3;
}

}  // namespace

bool QrSubmission::sign(std::string_view seed_hex, const std::vector<uint8_t>& id) {
  if (id.size() != kQrKeyIdBytes) return false;
  key_id = id;
  const std::vector<uint8_t> body = qrSubmissionBody(*this);
  signature = signMessage(seed_hex, std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  // On failure both fields are cleared together, so isSigned is false and qrSubmissionBytes gives
  // the 58-byte form.
  if (signature.size() == kQrSignatureBytes) return true;
  key_id.clear();
  signature.clear();
  return false;
}

std::vector<uint8_t> qrSubmissionBody(const QrSubmission& record) {
  std::vector<uint8_t> out;
  // Room for the signed form, so that appending the key id and signature later need not
  // reallocate.
  out.reserve(kQrSignedBytes);
  out.push_back(kQrFormatVersion);
  out.push_back(record.verdict);
  putBytes(out, record.machine_id.data(), record.machine_id.size(), 16);
  putBytes(out, record.run_hash.data(), record.run_hash.size(), 16);
  putU32(out, record.unix_time);
  putBytes(out, record.nonce.data(), record.nonce.size(), 16);
  putU32(out, record.reserved);
  return out;
}

std::vector<uint8_t> qrSubmissionBytes(const QrSubmission& record) {
  std::vector<uint8_t> out = qrSubmissionBody(record);
  if (record.isSigned()) {
    out.insert(out.end(), record.key_id.begin(), record.key_id.end());
    out.insert(out.end(), record.signature.begin(), record.signature.end());
  }
  return out;
}

QrSubmissionSources qrMachineSources() {
  QrSubmissionSources sources;
  sources.host_id = hostId();
  sources.unix_time = static_cast<uint32_t>(static_cast<uint64_t>(std::time(nullptr)));
  std::random_device random;
  for (uint8_t& b : sources.nonce) b = static_cast<uint8_t>(random() & 0xffu);
  if (Result<std::string> dir = dataDir(); dir.ok()) sources.data_dir = *dir;
  return sources;
}

std::optional<QrSubmission> qrSubmitPayload(std::string_view run_json, const QrSubmissionSources& sources) {
  const std::string hash = integrityHashOf(run_json);
  if (hash.empty()) return std::nullopt;
  QrSubmission record;
  record.run_hash = hexDecodePrefix(hash, 16);
  record.verdict = verdictCode(run_json);
  record.machine_id = hexDecodePrefix(sources.host_id, 16);
  record.unix_time = sources.unix_time;
  record.nonce = sources.nonce;
  // A record changed after its seal is never signed: the code would vouch for what no seal covers.
  if (!sources.data_dir.empty() && sealHolds(run_json)) {
    ReportSig sig = readReportSig(sources.data_dir);
    if (!sig.seed.empty()) {
      const std::string public_key = publicKeyFromSeed(sig.seed);
      // The result of sign is not needed: without a signature the record is still returned,
      // unsigned. The key id takes the first 16 hex digits of the digest.
      record.sign(sig.seed, hexDecodePrefix(sha256Hex(public_key), kQrKeyIdBytes));
    }
    secureWipe(sig.seed);
  }
  return record;
}

std::optional<QrSubmission> qrSubmitPayload(std::string_view run_json) {
  return qrSubmitPayload(run_json, qrMachineSources());
}

std::string qrRelayBaseUrl(const std::string& server_url) {
  std::string base = envOr("XK_QR_RELAY", serverBaseUrl(server_url));
  for (char& c : base)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return base;
}

std::string qrSubmitUrl(const QrSubmission& record, const std::string& relay_base) {
  // The 58-byte body is 464 bits and becomes 93 characters; the signed 130 bytes are 1040 bits and
  // become 208.
  return relay_base + "/S/" + base32Encode(qrSubmissionBytes(record));
}

std::string base32Encode(const uint8_t* bytes, std::size_t size) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  out.reserve((size * 8 + 4) / 5);
  uint32_t bits = 0;  // pending bits, right-aligned
  int count = 0;
  // For the single byte 0xFF the top five bits give 31, "7"; the three left over, 111, are shifted
  // to 11100, which is 28, "4", so the text is "74".
  for (std::size_t i = 0; i < size; ++i) {
    bits = (bits << 8) | bytes[i];
    count += 8;
    while (count >= 5) {
      count -= 5;
      out.push_back(kAlphabet[(bits >> count) & 31u]);
    }
    // Drops the bits already written. At most 4 stay pending, so the next byte brings the value to
    // 12 bits at most.
    bits &= (1u << count) - 1u;
  }
  if (count > 0) out.push_back(kAlphabet[(bits << (5 - count)) & 31u]);
  return out;
}

std::string base32Encode(const std::vector<uint8_t>& bytes) { return base32Encode(bytes.data(), bytes.size()); }

std::vector<uint8_t> hexDecodePrefix(std::string_view text, std::size_t max_bytes) {
  std::vector<uint8_t> out;
  // "0aFg" gives the one byte 0x0a, since "Fg" ends the loop. Testing i + 1 < size, not i < size -
  // 1, keeps an empty text from wrapping round.
  for (std::size_t i = 0; i + 1 < text.size() && out.size() < max_bytes; i += 2) {
    const int hi = hexValue(text[i]);
    const int lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) break;
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return out;
}

}  // namespace xk
