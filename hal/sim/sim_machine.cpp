/*
 * Turns the value of XK_SIM_GPUS into a SimMachineSpec, from a short card list or a JSON
 * description. parseSimGpus picks the form and, once parsing has succeeded, passes each card to
 * fillCardRates with its reference row. A JSON text is checked for size, repeated keys and unknown
 * names; then each card starts from simCardDefaults and takes the members given, and links come
 * last because they point at cards already read. The member readers throw BadSimMember, and the
 * nearest caller that knows the place (fault, card, link or machine) turns it into an error
 * Result.
 */
#include "hal/sim/sim_machine.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>

#include "core/bounded_json.h"
#include "hal/reference_data.h"
#include "hal/sim/sim_card_rates.h"
#include "hal/sim/sim_machine_keys.h"

namespace xk {
namespace {

// Bounds the card list of both forms and the count of one short-form entry, and makes 63 the
// highest peer a fault may name. The error messages spell out 64 as text, so a change here has to
// be made there too.
constexpr int kMaxCards = 64;
// Shared by three lists: a card's faults, the collective's faults and the machine's links. Their
// messages write 256 out.
constexpr size_t kMaxFaults = 256;
constexpr int kMaxLinkCount = 18;  // NVLink entries a card reports
// Completes the sentence "links must be ..." when the member is not a list, so the user sees a
// valid entry.
constexpr const char* kLinksNeed = "a list of links such as [{\"a\": 0, \"b\": 1, \"count\": 4}]";
// 1 MiB. Checked while a file is being read and again before parsing, since parseSimMachineJson
// can also be called directly with a text.
constexpr size_t kMaxDescriptionBytes = 1 << 20;
constexpr uint64_t kMaxVramBytes = uint64_t{256} << 30;

std::string lower(std::string s) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char above 127 can be.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Accepts any letter case. An empty name matches nothing, so a card without a vendor member ends
// as an error in the caller and not as a default vendor.
std::optional<Vendor> vendorFromName(const std::string& name) {
  std::string v = lower(name);
  if (v == "nvidia" || v == "nv") return Vendor::NVIDIA;
  if (v == "amd") return Vendor::AMD;
  return std::nullopt;
}

// The low 16 bits of a card's pci_device_id, added when a description gives the device id alone.
uint32_t pciVendorId(Vendor vendor) { return vendor == Vendor::AMD ? 0x1002u : 0x10deu; }

Error specError(const std::string& what) { return makeError(FailureKind::unsupported, "XK_SIM_GPUS: " + what); }

// A member the description holds with the wrong type or out of its range: a simulated card built
// from a silently changed value would run, and be judged, as another card. Thrown by the member
// readers, caught where the member's place is known (never past parseSimMachineJson).
struct BadSimMember {
  // Both members are strings and not pointers because the readers build the range text in a local
  // buffer, which is gone by the time the exception is caught.
  std::string key;
  std::string need;  // "a whole number from 1 to 100000", "true or false", ...
};

// Member readers: a missing member leaves the default; a present one must have the type and range.
void readString(const nlohmann::json& o, const char* key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end()) return;
  if (!it->is_string()) throw BadSimMember{key, "text"};
  out = it->get<std::string>();
}
// Without explicit bounds the range is the whole range of T, so a number that T cannot hold is
// refused instead of being cut down. The bounds are inclusive and also appear in the error text.
template <typename T>
void readInt(const nlohmann::json& o, const char* key, T& out, long double lo = std::numeric_limits<T>::lowest(),
             long double hi = std::numeric_limits<T>::max()) {
  auto it = o.find(key);
  if (it == o.end()) return;
  char range[96];
  std::snprintf(range, sizeof range, "a whole number from %.0Lf to %.0Lf", lo, hi);
  if (!it->is_number_integer()) throw BadSimMember{key, range};
  // The parser keeps non-negative and negative integers as different types. Comparing both as long
  // double lets one test serve either: -1 for a uint64_t member is below 0 and refused, where a
  // direct conversion would wrap to a huge value.
  const long double v = it->is_number_unsigned() ? static_cast<long double>(it->get<uint64_t>())
                                                 : static_cast<long double>(it->get<int64_t>());
  if (v < lo || v > hi) throw BadSimMember{key, range};
  out = it->is_number_unsigned() ? static_cast<T>(it->get<uint64_t>()) : static_cast<T>(it->get<int64_t>());
}
void readDouble(const nlohmann::json& o, const char* key, double& out, double lo = -1e300, double hi = 1e300) {
  auto it = o.find(key);
  if (it == o.end()) return;
  char range[96];
  // The default lower bound stands for "no range", so the message then leaves the limits out.
  if (lo <= -1e300) {
    std::snprintf(range, sizeof range, "a number");
  } else {
    std::snprintf(range, sizeof range, "a number from %.15g to %.15g", lo, hi);
  }
  // Anything that is not a number becomes NaN, which fails the finite test below; one throw then
  // covers a wrong type, an infinite value and a value out of range.
  const double v = it->is_number() ? it->get<double>() : NAN;
  if (!std::isfinite(v) || v < lo || v > hi) throw BadSimMember{key, range};
  out = v;
}
void readBool(const nlohmann::json& o, const char* key, bool& out) {
  auto it = o.find(key);
  if (it == o.end()) return;
  if (!it->is_boolean()) throw BadSimMember{key, "true or false"};
  out = it->get<bool>();
}

// A member that holds other members must be of its kind: one of another type would drop what it
// describes without a word.
void requireObject(const nlohmann::json& o, const char* key) {
  // A missing member passes. Once this has returned, a member that is present is known to be an
  // object, which the later lookups inside it depend on.
  auto it = o.find(key);
  if (it != o.end() && !it->is_object()) throw BadSimMember{key, "an object"};
}
void requireList(const nlohmann::json& o, const char* key, const char* need = "a list") {
  auto it = o.find(key);
  if (it != o.end() && !it->is_array()) throw BadSimMember{key, need};
}

// Joins the place, the key and the need into one sentence: a bit of 9 in a fault of card 0 gives
// "card 0: a fault's bit must be a whole number from 0 to 7".
Error badMemberError(const std::string& where, const BadSimMember& bad) {
  return specError(where + bad.key + " must be " + bad.need);
}

// Reads hexadecimal fields, so "00000000:0a:00.0" gives bus 10. The function part after the device
// is not read, as the card has no field for it. The card is changed only when all three numbers
// were found.
bool parseBusId(const std::string& text, SimCardSpec& card) {
  unsigned d = 0, b = 0, dev = 0;
  int used = 0;
  if (std::sscanf(text.c_str(), "%x:%x:%x%n", &d, &b, &dev, &used) != 3 || used <= 0) return false;
  card.pci_domain = d;
  card.pci_bus = b;
  card.pci_device = dev;
  return true;
}

Result<SimFault> readFaultMembers(const nlohmann::json& f, int card);

// Wraps readFaultMembers so that a bad member is reported as a fault's. Because it is caught here,
// it does not reach the handler in readCard, whose message would name the card but not say that a
// fault holds the member.
Result<SimFault> readFault(const nlohmann::json& f, int card) {
  try {
    return readFaultMembers(f, card);
  } catch (const BadSimMember& bad) {
    return badMemberError("card " + std::to_string(card) + ": a fault's ", bad);
  }
}

// Reads every member whatever the kind, then checks at the end what the chosen kind needs. Members
// a kind has no use for must still have the right type and range.
Result<SimFault> readFaultMembers(const nlohmann::json& f, int card) {
  if (!f.is_object()) return specError("a fault is not an object");
  // Names are checked before values, so a misspelt member is reported as unknown and does not
  // quietly leave its default in force.
  if (std::string unknown = unknownKeyText(f, faultKeys()); !unknown.empty())
    return specError("card " + std::to_string(card) + ": a fault's " + unknown);
  std::string kind;
  readString(f, "kind", kind);
  SimFault fault;
  if (kind == "stuck_bit") fault.kind = SimFaultKind::stuck_bit;
  else if (kind == "flip_bit") fault.kind = SimFaultKind::flip_bit;
  else if (kind == "wrong_word") fault.kind = SimFaultKind::wrong_word;
  else if (kind == "call_fails") fault.kind = SimFaultKind::call_fails;
  else if (kind == "device_lost") fault.kind = SimFaultKind::device_lost;
  else if (kind == "hang") fault.kind = SimFaultKind::hang;
  else if (kind == "peer_refuse") fault.kind = SimFaultKind::peer_refuse;
  else if (kind == "peer_corrupt") fault.kind = SimFaultKind::peer_corrupt;
  else if (kind == "link") fault.kind = SimFaultKind::link;
  else if (kind == "drop_copy") fault.kind = SimFaultKind::drop_copy;
  else if (kind == "nvlink_recovery") fault.kind = SimFaultKind::nvlink_recovery;
  else if (kind == "slow_kernel") fault.kind = SimFaultKind::slow_kernel;
  else if (kind == "no_exec") fault.kind = SimFaultKind::no_exec;
  else if (kind == "refuse_launch") fault.kind = SimFaultKind::refuse_launch;
  else if (kind == "sm_miscompute") fault.kind = SimFaultKind::sm_miscompute;
  else if (kind == "wrong_fragment_layout") fault.kind = SimFaultKind::wrong_fragment_layout;
  else if (kind == "spill") fault.kind = SimFaultKind::spill;
  else if (kind == "decay") fault.kind = SimFaultKind::decay;
  else return specError("unknown fault kind \"" + kind + "\"");
  readInt(f, "address", fault.address);
  readInt(f, "bit", fault.bit, 0, 7);
  readInt(f, "value", fault.value);
  readInt(f, "every", fault.every);
  readString(f, "kernel", fault.kernel);
  readInt(f, "word", fault.word);
  readInt(f, "xor", fault.xor_mask);
  // set_value is filled only when the description gives a value, which keeps an explicit 0 apart
  // from no value at all; without it the fault has only its xor_mask to go by.
  if (fault.kind == SimFaultKind::wrong_word && f.contains("value") && f["value"].is_number_unsigned()) {
    fault.set_value = f["value"].get<uint64_t>();
  }
  readInt(f, "word_bytes", fault.word_bytes, 4, 8);
  readInt(f, "nth", fault.nth);
  std::string call;
  readString(f, "call", call);
  // Stored in the normalised form, so "cudaMemcpy", "hipMemcpy" and "memcpy" all describe the same
  // fault.
  fault.call = simCallName(call);
  readInt(f, "status", fault.status);
  readBool(f, "sticky", fault.sticky);
  readInt(f, "after_calls", fault.after_calls);
  readBool(f, "silent", fault.silent);
  // The lower bound is 0, so the default of -1 can only mean that no peer was given; the
  // nvlink_recovery check below relies on that.
  readInt(f, "peer", fault.peer, 0, kMaxCards - 1);
  readBool(f, "host", fault.host);
  readDouble(f, "gbps", fault.gbps, 0, 1e6);
  // The lower bound of 1 means this fault can make a kernel slower but not faster.
  readDouble(f, "factor", fault.factor, 1, 1e6);
  readDouble(f, "per_gib", fault.per_gib, 0, 1e12);
  readInt(f, "sm", fault.sm);
  readString(f, "site", fault.site);
  readInt(f, "after_bytes", fault.after_bytes);
  readDouble(f, "after_s", fault.after_s, 0, 1e7);
  readDouble(f, "above_c", fault.above_c, 0, 1000);
  readInt(f, "locked_mhz", fault.locked_mhz, 0, 1000000);
  std::string copy;
  readString(f, "copy", copy);
  // Any other text, or none, leaves copy_kind at 0, which is refused below when the fault is a
  // drop_copy.
  if (copy == "host_to_device") fault.copy_kind = 1;
  else if (copy == "device_to_host") fault.copy_kind = 2;
  else if (copy == "device_to_device") fault.copy_kind = 3;
  if (fault.bit < 0 || fault.bit > 7) return specError("a fault's bit must be 0 to 7 (a bit of the byte at its address)");
  if (fault.word_bytes != 4 && fault.word_bytes != 8) return specError("a fault's word_bytes must be 4 or 8");
  // An every of 0 is taken as 1, so the fault applies to each write that counts.
  if (fault.every == 0) fault.every = 1;
  // Status 0 is success in both CUDA and HIP, so a call_fails fault with it would describe no
  // failure.
  if (fault.kind == SimFaultKind::call_fails && (fault.call.empty() || fault.status == 0)) {
    return specError("a call_fails fault needs a call and a non-zero status");
  }
  // Only a loss that is not silent gets a default status. A silent one keeps 0, because its calls
  // are to report success.
  if (fault.kind == SimFaultKind::device_lost && fault.status == 0 && !fault.silent) fault.status = 999;
  if (fault.kind == SimFaultKind::wrong_word && fault.kernel.empty()) return specError("a wrong_word fault needs a kernel");
  if (fault.kind == SimFaultKind::hang && fault.call.empty() && fault.kernel.empty()) {
    return specError("a hang fault needs a call or a kernel");
  }
  // The reader accepts 0 and the default is 0, so this refuses both a link fault without gbps and
  // one that gives 0.
  if (fault.kind == SimFaultKind::link && !(fault.gbps > 0)) return specError("a link fault needs gbps above 0");
  if (fault.kind == SimFaultKind::slow_kernel && !(fault.factor >= 1 && fault.factor <= 1e6)) {
    return specError("a slow_kernel fault needs a factor from 1 to 1000000");
  }
  if (fault.kind == SimFaultKind::refuse_launch && fault.status == 0) fault.status = 209;
  if (fault.kind == SimFaultKind::decay && !(fault.after_s >= 0 && fault.after_s <= 1e7)) {
    return specError("a decay fault needs after_s from 0 to 10000000");
  }
  // sm defaults to -1, so leaving it out is refused. xor defaults to 1, so only an explicit 0,
  // which would flip no bits, fails here.
  if (fault.kind == SimFaultKind::sm_miscompute && (fault.sm < 0 || fault.xor_mask == 0)) {
    return specError("an sm_miscompute fault needs an sm of 0 or more and a non-zero xor");
  }
  if (fault.kind == SimFaultKind::nvlink_recovery && (fault.peer < 0 || !(fault.per_gib > 0))) {
    return specError("an nvlink_recovery fault needs a peer and per_gib above 0");
  }
  if (fault.kind == SimFaultKind::drop_copy && fault.copy_kind == 0) {
    return specError("a drop_copy fault needs a copy of host_to_device, device_to_host or device_to_device");
  }
  return fault;
}

Result<SimCardSpec> readCardMembers(const nlohmann::json& c, int position);

// Adds the card's position to the error of a bad member. Positions count from 0 in the order of
// the description.
Result<SimCardSpec> readCard(const nlohmann::json& c, int position) {
  try {
    return readCardMembers(c, position);
  } catch (const BadSimMember& bad) {
    return badMemberError("card " + std::to_string(position) + ": ", bad);
  }
}

// Works in three stages: the names and kinds of all members, then the values over the vendor's
// defaults, then the checks that compare members with each other. The last stage has to follow the
// reads, since it looks at final values whether given or defaulted.
Result<SimCardSpec> readCardMembers(const nlohmann::json& c, int position) {
  if (!c.is_object()) return specError("a card is not an object");
  const std::string where = "card " + std::to_string(position) + ": ";
  if (std::string unknown = unknownKeyText(c, cardKeys()); !unknown.empty()) return specError(where + unknown);
  // Done before anything looks inside these members. Without it the is_object and is_array tests
  // further down would skip a member of the wrong kind and drop its content.
  for (const char* key : {"telemetry", "jpeg"}) requireObject(c, key);
  for (const char* key : {"faults", "sm_ids", "unreached_sms"}) requireList(c, key);
  if (auto t = c.find("telemetry"); t != c.end() && t->is_object()) {
    if (std::string unknown = unknownKeyText(*t, telemetryKeys()); !unknown.empty())
      return specError(where + "telemetry: " + unknown);
    if (auto script = t->find("script"); script != t->end() && script->is_array()) {
      for (const auto& step : *script) {
        if (!step.is_object() || step.contains("script") || step.contains("load")) continue;
        // at_s belongs to the step and not to its readings, so it is removed from a copy before
        // the names are compared with the telemetry keys. The description itself stays unchanged.
        nlohmann::json readings = step;
        readings.erase("at_s");
        if (std::string unknown = unknownKeyText(readings, telemetryKeys()); !unknown.empty())
          return specError(where + "telemetry: a script step's " + unknown);
      }
    }
  }
  if (auto jpeg = c.find("jpeg"); jpeg != c.end() && jpeg->is_object()) {
    if (std::string unknown = unknownKeyText(*jpeg, {"cores", "damage_from", "damage_xor", "engines", "query_status"});
        !unknown.empty())
      return specError(where + "jpeg: " + unknown);
  }
  std::string vendor_name;
  readString(c, "vendor", vendor_name);
  // The vendor has to be known before any other value is read, because it selects the defaults
  // that the remaining members override.
  auto vendor = vendorFromName(vendor_name);
  if (!vendor) return specError("card " + std::to_string(position) + " has no vendor (nvidia or amd)");
  SimCardSpec card = simCardDefaults(*vendor, position);
  readString(c, "name", card.name);
  std::string cc;
  readString(c, "compute_capability", cc);
  if (!cc.empty()) {
    // Two numbers of at most two digits each: sscanf's %d has no defined result on overflow.
    int major = 0, minor = 0, used = 0;
    // %n gives the number of characters used, and comparing it with the length refuses trailing
    // text. "8.9a" uses 3 of 4 characters; "8.100" stops after "8.10", 4 of 5. Both are errors.
    // The sign test catches "-1.0", whose major fits in two characters.
    if (std::sscanf(cc.c_str(), "%2d.%2d%n", &major, &minor, &used) != 2 || used != static_cast<int>(cc.size()) ||
        major < 0 || minor < 0) {
      return specError("card " + std::to_string(position) + " has a compute capability that is not major.minor");
    }
    card.cc_major = major;
    card.cc_minor = minor;
  }
  readString(c, "gfx", card.gfx);
  readInt(c, "sm_count", card.sm_count, 1, 1024);
  readInt(c, "clock_mhz", card.clock_mhz, 1, 100000);
  readInt(c, "mem_clock_mhz", card.mem_clock_mhz, 1, 100000);
  // Only the type is limited here; the range of 1 MiB to 256 GiB is checked below with a message
  // in those units.
  readInt(c, "vram_bytes", card.vram_bytes);
  readInt(c, "mem_bus_bits", card.mem_bus_bits, 0, 16384);
  readInt(c, "l2_bytes", card.l2_bytes, 0, 1 << 30);
  std::string bus;
  readString(c, "pci_bus_id", bus);
  // An empty bus id counts as none and keeps the default, whose bus number follows from the
  // position.
  if (!bus.empty() && !parseBusId(bus, card)) {
    return specError("card " + std::to_string(position) + " has a pci_bus_id that is not domain:bus:device.function");
  }
  // The test for presence matters: the NVIDIA default 0x000010de is itself below 0x10000, so
  // running it through the conversion would give 0x10de10de.
  if (c.contains("pci_device_id")) {
    uint32_t id = card.pci_device_id;
    readInt(c, "pci_device_id", id);
    // A bare device id (what a card's PCI header and the reference rows give) takes its vendor's id.
    card.pci_device_id = id <= 0xFFFFu ? id << 16 | pciVendorId(*vendor) : id;
  }
  readInt(c, "pci_subsystem_id", card.pci_subsystem_id);
  readString(c, "uuid", card.uuid);
  readString(c, "serial", card.serial);
  readString(c, "vbios", card.vbios);
  readDouble(c, "host_gbps", card.host_gbps, 0, 1e6);
  readDouble(c, "memory_gbps", card.memory_gbps, 0, 1e6);
  readDouble(c, "peer_gbps", card.peer_gbps, 0, 1e6);
  // A first bound only. The card's own size is the real limit, compared below once vram_bytes is
  // settled.
  readInt(c, "free_bytes", card.free_bytes, 0, static_cast<long double>(kMaxVramBytes));
  std::string memory = "dense";
  readString(c, "memory", memory);
  if (memory == "ranges") {
    card.memory_ranges = true;
  } else if (memory != "dense") {
    return specError("card " + std::to_string(position) + " has a memory that is not \"dense\" or \"ranges\"");
  }
  // 0 is allowed for these peaks, unlike the link rates above, because it means "not given" and
  // leaves the value to be filled in later.
  readDouble(c, "fp32_tflops", card.fp32_tflops, 0, 1e6);
  readDouble(c, "fp64_tflops", card.fp64_tflops, 0, 1e6);
  readDouble(c, "fp16_tflops", card.fp16_tflops, 0, 1e6);
  readDouble(c, "tensor_tflops", card.tensor_tflops, 0, 1e6);
  readString(c, "vram_type", card.vram_type);
  readBool(c, "ecc", card.ecc);
  readBool(c, "integrated", card.integrated);
  readBool(c, "exec_timeout", card.exec_timeout);
  readBool(c, "vulkan", card.vulkan);
  readBool(c, "ray_query", card.ray_query);
  readDouble(c, "gigarays_per_s", card.gigarays_per_s);
  if (!(card.gigarays_per_s > 0) || !std::isfinite(card.gigarays_per_s)) card.gigarays_per_s = 10.0;
  readInt(c, "counter_bits", card.counter_bits);
  auto jpeg = c.find("jpeg");
  if (jpeg != c.end() && jpeg->is_object()) {
    readInt(*jpeg, "engines", card.jpeg.engines, 0, 64);
    readInt(*jpeg, "cores", card.jpeg.cores, 0, 1024);
    readInt(*jpeg, "query_status", card.jpeg.query_status, 0, 100);
    readInt(*jpeg, "damage_from", card.jpeg.damage_from, 0, 1e12);
    // Limited to the bits of one byte, and 0 is refused because it would damage nothing.
    readInt(*jpeg, "damage_xor", card.jpeg.damage_xor, 1, 255);
  }
  // Both lists follow the same rules, so one loop fills either vector. is_number_unsigned refuses
  // negative and fractional ids, and the size test runs before the push, so a list ends at 4096
  // entries.
  for (const char* key : {"sm_ids", "unreached_sms"}) {
    auto ids = c.find(key);
    if (ids == c.end() || !ids->is_array()) continue;
    std::vector<uint32_t>& out = std::string(key) == "sm_ids" ? card.sm_ids : card.unreached_sms;
    for (const auto& id : *ids) {
      if (!id.is_number_unsigned() || id.get<uint64_t>() > 4095 || out.size() >= 4096) {
        return specError("card " + std::to_string(position) + " has an " + key + " entry that is not an id from 0 to 4095");
      }
      out.push_back(id.get<uint32_t>());
    }
  }
  if (card.counter_bits < 16 || card.counter_bits > 64) {
    return specError("card " + std::to_string(position) + " needs counter_bits from 16 to 64");
  }
  // Kept as JSON and handed on whole. Here only the names inside it have been checked, not the
  // values.
  if (c.contains("telemetry") && c["telemetry"].is_object()) card.telemetry = c["telemetry"];
  if (card.sm_count < 1 || card.sm_count > 1024) return specError("card " + std::to_string(position) + " needs sm_count 1 to 1024");
  // An empty list means the ids were not given. Otherwise there must be one id per SM: sm_count 4
  // goes with [0, 1, 2, 4], where the gap at 3 is fine, but not with three ids.
  if (!card.sm_ids.empty() && card.sm_ids.size() != static_cast<size_t>(card.sm_count)) {
    return specError("card " + std::to_string(position) + " lists " + std::to_string(card.sm_ids.size()) +
                     " sm_ids for sm_count " + std::to_string(card.sm_count));
  }
  if (card.vram_bytes < (uint64_t{1} << 20) || card.vram_bytes > kMaxVramBytes) {
    return specError("card " + std::to_string(position) + " needs vram_bytes from 1 MiB to 256 GiB");
  }
  // Compares with the final size, so a description that gives 5 GiB free and leaves out vram_bytes
  // is refused against the default of 4 GiB.
  if (card.free_bytes > card.vram_bytes) {
    return specError(where + "free_bytes must be at most the card's vram_bytes (" + std::to_string(card.vram_bytes) +
                     ")");
  }
  // The readers let 0 through, but the time of a copy is its bytes over one of these rates, so
  // each must be above 0.
  if (!(card.host_gbps > 0) || !(card.memory_gbps > 0) || !(card.peer_gbps > 0)) {
    return specError("card " + std::to_string(position) + " needs link rates above 0");
  }
  if (c.contains("faults") && c["faults"].is_array()) {
    // Checked before the loop, so an overlong list is refused without reading any of its faults.
    if (c["faults"].size() > kMaxFaults) return specError("a card has more than 256 faults");
    for (const auto& f : c["faults"]) {
      auto fault = readFault(f, position);
      // The first bad fault ends the whole card, and with it the machine: no partly read
      // description is returned.
      if (!fault) return fault.error();
      card.faults.push_back(std::move(fault.value()));
    }
  }
  return card;
}

// Tells a card list from a path by its characters alone, without touching the file system. A dot,
// slash, dash or underscore makes it a path, so "machine.json" and "./machine" are files, while a
// bare "machine" is taken as a card list and fails as an unknown vendor.
bool looksLikeShortForm(const std::string& v) {
  if (v.empty()) return false;
  for (char c : v) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == ':' || c == ',' || c == ' ')) return false;
  }
  return v.find('.') == std::string::npos;
}

// "nvidia:2, amd" gives the entries "nvidia:2" and "amd" once spaces are trimmed, and so cards at
// positions 0, 1 and 2. An empty entry between two commas is an error; a single comma at the end
// is not, since getline yields nothing after it.
Result<SimMachineSpec> parseShortForm(const std::string& value) {
  SimMachineSpec machine;
  std::stringstream ss(value);
  std::string entry;
  while (std::getline(ss, entry, ',')) {
    while (!entry.empty() && entry.front() == ' ') entry.erase(entry.begin());
    while (!entry.empty() && entry.back() == ' ') entry.pop_back();
    if (entry.empty()) return specError("an empty card entry in \"" + value + "\"");
    std::string name = entry;
    int count = 1;
    auto colon = entry.find(':');
    if (colon != std::string::npos) {
      name = entry.substr(0, colon);
      std::string n = entry.substr(colon + 1);
      char* end = nullptr;
      long parsed = std::strtol(n.c_str(), &end, 10);
      // The end pointer refuses text after the digits, such as "2x". The empty test is needed for
      // "nvidia:", and a number too large for long comes back as its maximum or minimum, so the
      // range test refuses it.
      if (n.empty() || *end != '\0' || parsed < 1 || parsed > kMaxCards) {
        return specError("the count in \"" + entry + "\" is not a number from 1 to 64");
      }
      count = static_cast<int>(parsed);
    }
    auto vendor = vendorFromName(name);
    if (!vendor) return specError("unknown vendor \"" + name + "\" (use nvidia or amd)");
    for (int i = 0; i < count; ++i) {
      // The limit is on the total, which the check of each count cannot see: "nvidia:40,amd:40"
      // passes both counts and stops here at the 65th card.
      if (static_cast<int>(machine.cards.size()) >= kMaxCards) return specError("more than 64 cards");
      // The position is the number of cards so far over all vendors, so bus numbers and uuids
      // differ between entries too.
      machine.cards.push_back(simModelCard(*vendor, static_cast<int>(machine.cards.size())));
    }
  }
  if (machine.cards.empty()) return specError("no cards in \"" + value + "\"");
  return machine;
}

}  // namespace

std::string SimCardSpec::pciBusIdText() const {
  // Large enough for any values: three 32-bit numbers of 8 hex digits, two colons, ".0" and the
  // terminator come to 29 characters.
  char buf[32];
  std::snprintf(buf, sizeof buf, "%08x:%02x:%02x.0", pci_domain, pci_bus, pci_device);
  return buf;
}

// The common base of described cards and short-form cards. The arithmetic peaks stay at 0, which
// marks them as still to be filled.
SimCardSpec simCardDefaults(Vendor vendor, int position) {
  SimCardSpec card;
  card.vendor = vendor;
  // Buses start at 1, so the card at position 0 is on bus 1 and no two cards with default ids
  // share a bus.
  card.pci_bus = static_cast<uint32_t>(position + 1);
  card.vram_bytes = uint64_t{4} << 30;  // room for the largest copy buffers a profile asks for
  card.sm_count = 16;
  card.host_gbps = 25;
  card.memory_gbps = 800;
  card.peer_gbps = 40;
  char uuid[64];
  if (vendor == Vendor::AMD) {
    card.name = "Simulated AMD GPU";
    card.gfx = "gfx1100";
    card.clock_mhz = 2500;
    card.mem_clock_mhz = 2500;
    card.mem_bus_bits = 384;
    card.l2_bytes = uint64_t{6} << 20;
    // The upper half, the device id, is left 0; only the vendor's id is set, so the default names
    // no particular model.
    card.pci_device_id = 0x00001002;
    card.pci_subsystem_id = 0x00001002;
    // The position fills the last 12 hex digits, which makes the uuid unique within the machine
    // and the same on every run: position 10 ends in 00000000000a.
    std::snprintf(uuid, sizeof uuid, "5a000000-0000-0000-0000-%012x", position);
    card.vbios = "SIM-AMD";
  } else {
    card.name = "Simulated NVIDIA GPU";
    card.cc_major = 8;
    card.cc_minor = 9;
    card.clock_mhz = 2520;
    card.mem_clock_mhz = 10501;
    card.mem_bus_bits = 256;
    card.l2_bytes = uint64_t{32} << 20;
    card.pci_device_id = 0x000010de;
    card.pci_subsystem_id = 0x000010de;
    std::snprintf(uuid, sizeof uuid, "GPU-5a000000-0000-0000-0000-%012x", position);
    card.vbios = "SIM-NV";
  }
  card.uuid = uuid;
  card.serial = "SIM" + std::to_string(position);
  return card;
}

SimCardSpec simModelCard(Vendor vendor, int position) {
  SimCardSpec card = simCardDefaults(vendor, position);
  // A reference into the card, so the power limits and PCIe values set through it become part of
  // the returned card's telemetry.
  nlohmann::json& t = card.telemetry;
  if (vendor == Vendor::AMD) {
    card.name = "AMD Radeon RX 7900 XTX";
    card.gfx = "gfx1100";
    card.sm_count = 96;
    card.clock_mhz = 2500;
    card.mem_clock_mhz = 2500;
    card.vram_bytes = uint64_t{24} << 30;
    card.mem_bus_bits = 384;
    card.l2_bytes = uint64_t{6} << 20;
    card.pci_device_id = 0x744c1002;
    card.pci_subsystem_id = 0x0e3a1002;
    card.memory_gbps = 960;
    card.fp32_tflops = 61.4;
    card.fp64_tflops = 1.92;
    t["power_limit_w"] = 355;
    t["default_limit_w"] = 355;
    t["max_limit_w"] = 408;
    card.vram_type = "GDDR6";
  } else {
    card.name = "NVIDIA GeForce RTX 4090";
    card.cc_major = 8;
    card.cc_minor = 9;
    card.sm_count = 128;
    card.clock_mhz = 2520;
    card.mem_clock_mhz = 10501;
    card.vram_bytes = uint64_t{24} << 30;
    card.mem_bus_bits = 384;
    card.l2_bytes = uint64_t{72} << 20;
    card.pci_device_id = 0x268410de;
    card.pci_subsystem_id = 0x16f310de;
    card.memory_gbps = 1008;
    card.fp32_tflops = 82.58;
    card.fp64_tflops = 1.29;
    t["power_limit_w"] = 450;
    t["default_limit_w"] = 450;
    t["max_limit_w"] = 600;
    card.vram_type = "GDDR6X";
  }
  // Replaces the defaults for both vendors alike; the peer rate drops from 40 to 25.
  card.host_gbps = 25;
  card.peer_gbps = 25;
  card.memory_ranges = true;  // its full memory, whatever this computer's RAM
  t["pcie_gen"] = 4u;
  t["pcie_width"] = 16u;
  return card;
}

namespace {
Result<SimMachineSpec> parseSimMachineMembers(const std::string& text);
}  // namespace

// The outermost handler: it catches bad members of the machine itself and of the collective and
// driver blocks, since those of cards, faults and links are caught further in. The cards come back
// with only the rates their description gives; parseSimGpus is what completes them.
Result<SimMachineSpec> parseSimMachineJson(const std::string& text) {
  try {
    return parseSimMachineMembers(text);
  } catch (const BadSimMember& bad) {
    return badMemberError("", bad);
  }
}

namespace {

Result<SimMachineSpec> parseSimMachineMembers(const std::string& text) {
  // Comes before the parser, so an oversized text costs no parsing.
  if (text.size() > kMaxDescriptionBytes) return specError("the machine description is larger than 1 MiB");
  std::string why;
  // The later of two values of one key would silently win: the description is the user's own.
  nlohmann::json doc = parseJsonBoundedUniqueKeys(text, why);
  // Reported apart from a syntax error, because such a text can be well-formed JSON and the user
  // needs to hear about the key.
  if (doc.is_discarded() && isRepeatedKeyRefusal(why)) return specError("the machine description: " + why);
  if (doc.is_discarded()) return specError("the machine description is not valid JSON: " + why);
  if (!doc.is_object()) return specError("the machine description is not a JSON object");
  if (std::string unknown = unknownKeyText(doc, machineKeys()); !unknown.empty()) return specError(unknown);
  for (const char* key : {"collective", "driver"}) requireObject(doc, key);
  requireList(doc, "links", kLinksNeed);
  // requireList has already run, so size() counts the entries of a list here.
  if (auto links = doc.find("links"); links != doc.end() && links->size() > kMaxFaults) {
    return specError("more than 256 links");
  }
  if (auto collective = doc.find("collective"); collective != doc.end()) {
    // Checked by hand and not with requireList, so that the message can name the collective block.
    if (auto faults = collective->find("faults"); faults != collective->end() && !faults->is_array()) {
      return specError("collective: faults must be a list");
    }
  }
  // The two blocks allow different names but share one check, and the block's name goes in front
  // of the message.
  for (const char* block : {"collective", "driver"}) {
    auto member = doc.find(block);
    if (member == doc.end() || !member->is_object()) continue;
    const std::string unknown = std::string(block) == "driver"
                                    ? unknownKeyText(*member, {"contexts", "entry_points", "profiler"})
                                    : unknownKeyText(*member, {"abort", "faults", "init_status", "version"});
    if (!unknown.empty()) return specError(std::string(block) + ": " + unknown);
  }
  SimMachineSpec machine;
  readDouble(doc, "clock_scale", machine.clock_scale);
  if (!(machine.clock_scale >= 1e-3 && machine.clock_scale <= 1e6)) return specError("clock_scale must be from 0.001 to 1000000");
  auto scale = doc.find("work_scale");
  if (scale != doc.end()) {
    // Read by hand because the range leaves out 0, while the bounds of readDouble include both
    // ends. A value that is not a number becomes 0 and so fails the same test.
    const double v = scale->is_number() ? scale->get<double>() : 0.0;
    if (!(std::isfinite(v) && v > 0.0 && v <= 1.0)) return specError("work_scale must be a number above 0 and at most 1");
    machine.work_scale = v;
  }
  auto cards = doc.find("cards");
  // A missing member, one of another type and an empty list all give the same error, so a returned
  // machine has at least one card.
  if (cards == doc.end() || !cards->is_array() || cards->empty()) return specError("the machine description has no cards");
  if (cards->size() > static_cast<size_t>(kMaxCards)) return specError("more than 64 cards");
  for (const auto& c : *cards) {
    // The size of the vector before the push is the card's position, used in error messages and
    // for its default bus number, uuid and serial.
    auto card = readCard(c, static_cast<int>(machine.cards.size()));
    if (!card) return card.error();
    machine.cards.push_back(std::move(card.value()));
  }
  auto collective = doc.find("collective");
  if (collective != doc.end() && collective->is_object()) {
    SimCollectiveSpec& cs = machine.collective;
    readInt(*collective, "version", cs.version);
    readBool(*collective, "abort", cs.abort);
    readInt(*collective, "init_status", cs.init_status);
    auto faults = collective->find("faults");
    if (faults != collective->end() && faults->is_array()) {
      if (faults->size() > kMaxFaults) return specError("the collective has more than 256 faults");
      for (const auto& f : *faults) {
        if (!f.is_object()) return specError("a collective fault is not an object");
        if (std::string unknown = unknownKeyText(f, {"element", "kind", "nth", "rank", "xor"}); !unknown.empty())
          return specError("collective: a fault's " + unknown);
        std::string kind;
        readString(f, "kind", kind);
        SimCollectiveFault fault;
        if (kind == "wrong_element") fault.kind = SimCollectiveFault::wrong_element;
        else if (kind == "unwritten_element") fault.kind = SimCollectiveFault::unwritten_element;
        else if (kind == "hang") fault.kind = SimCollectiveFault::hang;
        else return specError("unknown collective fault kind \"" + kind + "\"");
        readInt(f, "rank", fault.rank);
        readInt(f, "element", fault.element);
        readInt(f, "xor", fault.xor_mask);
        readInt(f, "nth", fault.nth);
        if (fault.rank < 0) return specError("a collective fault's rank must not be negative");
        cs.faults.push_back(fault);
      }
    }
  }
  readBool(doc, "vulkan_cpu_device", machine.vulkan_cpu_device);
  readBool(doc, "nvjpeg_library", machine.nvjpeg_library);
  auto driver = doc.find("driver");
  if (driver != doc.end() && driver->is_object()) {
    readBool(*driver, "entry_points", machine.driver.entry_points);
    readBool(*driver, "contexts", machine.driver.contexts);
    readBool(*driver, "profiler", machine.driver.profiler);
  }
  auto links = doc.find("links");
  if (links != doc.end()) {
    // Links are read after all cards because a and b are checked against the number of cards, and
    // each entry copies the peer's final bus id.
    const int n = static_cast<int>(machine.cards.size());
    for (const auto& l : *links) {
      if (!l.is_object()) return specError("a link is not an object");
      if (std::string unknown = unknownKeyText(l, {"a", "b", "count"}); !unknown.empty())
        return specError("a link's " + unknown);
      // The readers accept a missing member without complaint and would leave a or b at -1, which
      // is then used as an index, so presence is checked first.
      if (!l.contains("a") || !l.contains("b")) return specError("a link needs two different cards a and b");
      int a = -1, b = -1, count = 1;
      // Caught here and not left to the outer handler, so that the message says the member belongs
      // to a link.
      try {
        readInt(l, "a", a, 0, n - 1);
        readInt(l, "b", b, 0, n - 1);
        readInt(l, "count", count, 1, kMaxLinkCount);
      } catch (const BadSimMember& bad) {
        return badMemberError("a link's ", bad);
      }
      if (a == b) return specError("a link needs two different cards a and b");
      // The index within the card's own vendor, found by counting earlier cards of the same
      // vendor: in a machine of nvidia, amd, nvidia, the card at position 2 has ordinal 1.
      auto ordinal = [&](int position) {
        int o = 0;
        for (int i = 0; i < position; ++i) o += machine.cards[i].vendor == machine.cards[position].vendor ? 1 : 0;
        return o;
      };
      // One link in the description becomes an entry on each card, each naming the other as its
      // peer. Two links between the same pair are kept as separate entries and their counts are
      // not added up.
      machine.cards[a].nvlinks.push_back(SimNvLink{b, ordinal(b), machine.cards[b].pciBusIdText(), count});
      machine.cards[b].nvlinks.push_back(SimNvLink{a, ordinal(a), machine.cards[a].pciBusIdText(), count});
    }
  }
  return machine;
}

// Gives a parsed machine of either form, with the rates not yet filled in.
Result<SimMachineSpec> readSimGpus(const std::string& value) {
  if (looksLikeShortForm(value)) return parseShortForm(value);
  std::ifstream in(value, std::ios::binary);
  if (!in) return specError("neither a card list such as nvidia:2,amd:1 nor a readable machine description: " + value);
  std::string text;
  char buf[4096];
  // The last block usually ends the file early and makes read fail, so gcount decides whether it
  // still brought data: a file of 5000 bytes comes as 4096 and then 904, and the next round ends
  // the loop.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<size_t>(in.gcount()));
    // Tested after every block, so a very large file is given up on shortly after 1 MiB and not
    // read into memory whole.
    if (text.size() > kMaxDescriptionBytes) return specError("the machine description is larger than 1 MiB");
  }
  return parseSimMachineJson(text);
}

}  // namespace

Result<SimMachineSpec> parseSimGpus(const std::string& value) {
  Result<SimMachineSpec> machine = readSimGpus(value);
  if (machine) {
    // Loaded once for all cards, and only when the machine was read without an error; an error is
    // returned as it is.
    const ReferenceData reference = loadReferenceData();
    // The cards are taken by reference so that the filled rates stay in the returned machine.
    for (SimCardSpec& card : machine->cards) fillCardRates(card, referenceRowOf(card, reference));
  }
  return machine;
}


// The order matters: the prefixes are compared in lower case, and the renames below expect the
// prefix to be gone. A name with neither prefix is only lowered, so "vkCreateBuffer" becomes
// "vkcreatebuffer".
std::string simCallName(const std::string& name) {
  std::string n = lower(name);
  if (n.rfind("cuda", 0) == 0) n.erase(0, 4);
  else if (n.rfind("hip", 0) == 0) n.erase(0, 3);
  // Brings the two runtimes to one name: hipHostMalloc and cudaHostAlloc both give "hostalloc",
  // and hipHostFree and cudaFreeHost both give "freehost".
  if (n == "hostmalloc") n = "hostalloc";
  if (n == "hostfree") n = "freehost";
  return n;
}

}  // namespace xk
