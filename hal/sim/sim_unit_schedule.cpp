/*
 * Fills in the part of a kernel target that says which units blocks land on and how a kernel reads
 * its unit and timer. `scheduleSms` calls `unitScheme`, which gets the major version from
 * `gfxVersion`, and then sizes the units by the scheme that call left in the target.
 */
#include "hal/sim/sim_unit_schedule.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <vector>

namespace xk {

void gfxVersion(const std::string& gfx, int* major, int* minor) {
  *major = 0;
  *minor = 0;
  if (gfx.rfind("gfx", 0) != 0) return;
  std::string digits;
  for (size_t i = 3; i < gfx.size() && std::isxdigit(static_cast<unsigned char>(gfx[i])); ++i) digits += gfx[i];
  // The last two digits are the minor version and the stepping, so fewer than three leave no major
  // and the answer stays 0.0. "gfx90a" gives major 9 and minor 0.
  if (digits.size() < 3) return;
  *major = std::atoi(digits.substr(0, digits.size() - 2).c_str());
  *minor = static_cast<int>(std::strtol(digits.substr(digits.size() - 2, 1).c_str(), nullptr, 16));
}

void unitScheme(const SimCardSpec& s, SimKernelTarget& target) {
  if (s.vendor != Vendor::AMD) return;
  int major = 0;
  int minor = 0;
  gfxVersion(s.gfx, &major, &minor);
  target.generation = static_cast<uint32_t>(std::max(0, major));
  target.unit_scheme = major >= 12 ? 2 : 1;
  target.timer_khz = kSimWallClockKhz;
}

void scheduleSms(const SimCardSpec& s, SimKernelTarget& target) {
  // Shifting a 64-bit one by 64 is undefined, hence the separate full mask.
  target.counter_mask = s.counter_bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << s.counter_bits) - 1;
  unitScheme(s, target);
  const int units = target.unit_scheme == 1 ? 2 * s.sm_count : s.sm_count;
  target.sm_count = static_cast<uint32_t>(std::max(1, units));
  target.twin.placed_units = target.sm_count;
  target.twin.threads_per_unit = s.vendor == Vendor::AMD ? 1024 : 1536;
  if (s.sm_ids.empty() && s.unreached_sms.empty()) return;
  std::vector<uint32_t> ids = s.sm_ids;
  if (ids.empty()) {
    for (int i = 0; i < units; ++i) ids.push_back(static_cast<uint32_t>(i));
  }
  uint32_t highest = 0;
  for (uint32_t id : ids) highest = std::max(highest, id);
  // Taken before unreached ids are removed: ids 0 to 3 with 3 unreached give `nsmid` 4 but three
  // placed units.
  target.nsmid = highest + 1;
  std::vector<uint32_t> reached;
  for (uint32_t id : ids) {
    if (std::find(s.unreached_sms.begin(), s.unreached_sms.end(), id) == s.unreached_sms.end()) reached.push_back(id);
  }
  target.sm_ids = reached.empty() ? ids : reached;
  target.twin.placed_units = static_cast<uint32_t>(target.sm_ids.size());
}

}  // namespace xk
