/*
 * Works out which cards a runtime shows, and in what order, from the device lists in the
 * environment. `visibleDevicePositions` splits one list and asks `entryPosition` about each entry;
 * `simRuntimeDevices` applies one list for NVIDIA and two in turn for AMD. Results are positions
 * into the caller's `uuids`, not copies of the identifiers.
 */
#include "hal/sim/sim_visible_devices.h"

#include <algorithm>
#include <cctype>

#include "hal/sim/sim_environment.h"

namespace xk {

namespace {

std::string lowered(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The position an entry names, or none.
std::optional<size_t> entryPosition(const std::string& entry, const std::vector<std::string>& uuids) {
  if (entry.empty()) return std::nullopt;
  if (std::all_of(entry.begin(), entry.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Nine digits at most keep `std::stoul` from overflowing and throwing.
    if (entry.size() > 9) return std::nullopt;
    const size_t ordinal = static_cast<size_t>(std::stoul(entry));
    if (ordinal >= uuids.size()) return std::nullopt;
    return ordinal;
  }
  const std::string wanted = lowered(entry);
  // A bare "gpu-" is refused, since as a prefix it would match each card.
  if (wanted.rfind("gpu-", 0) != 0 || wanted.size() == 4) return std::nullopt;
  std::optional<size_t> match;
  for (size_t i = 0; i < uuids.size(); ++i) {
    std::string id = lowered(uuids[i]);
    // Identifiers may come without the prefix; adding it lets both forms be compared with the
    // entry.
    if (id.rfind("gpu-", 0) != 0) id = "gpu-" + id;
    if (id.rfind(wanted, 0) != 0) continue;
    if (match) return std::nullopt;  // ambiguous
    match = i;
  }
  return match;
}

}  // namespace

SimVisibleDevices simVisibleDevicesFromEnvironment() {
  return {simEnv(SimEnvVariable::cuda_visible_devices), simEnv(SimEnvVariable::hip_visible_devices),
          simEnv(SimEnvVariable::rocr_visible_devices)};
}

std::vector<size_t> visibleDevicePositions(const std::optional<std::string>& list,
                                           const std::vector<std::string>& uuids) {
  std::vector<size_t> shown;
  if (!list) {
    for (size_t i = 0; i < uuids.size(); ++i) shown.push_back(i);
    return shown;
  }
  size_t start = 0;
  while (start <= list->size() && !list->empty()) {
    size_t comma = list->find(',', start);
    if (comma == std::string::npos) comma = list->size();
    const std::optional<size_t> position = entryPosition(trimmed(list->substr(start, comma - start)), uuids);
    // The first bad or repeated entry ends the list but keeps what came before: "1,0,1,2" shows 1
    // and 0.
    if (!position || std::find(shown.begin(), shown.end(), *position) != shown.end()) break;
    shown.push_back(*position);
    start = comma + 1;
  }
  return shown;
}

std::vector<size_t> simRuntimeDevices(Vendor vendor, const SimVisibleDevices& lists,
                                      const std::vector<std::string>& uuids) {
  if (vendor != Vendor::AMD) return visibleDevicePositions(lists.cuda, uuids);
  const std::vector<size_t> agents = visibleDevicePositions(lists.rocr, uuids);
  std::vector<std::string> agent_uuids;
  for (size_t position : agents) agent_uuids.push_back(uuids[position]);
  std::vector<size_t> shown;
  // The second list counts among the cards the first one left, so its positions are mapped back.
  // With three cards, ROCR "2,0" leaves positions 2 and 0, and HIP "1" then picks position 0.
  for (size_t i : visibleDevicePositions(lists.hip ? lists.hip : lists.cuda, agent_uuids)) shown.push_back(agents[i]);
  return shown;
}

}  // namespace xk
