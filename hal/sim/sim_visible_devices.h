// Which of a vendor's simulated cards its runtime enumerates, and in what order, as the vendors'
// runtimes read their device lists when they start. The management libraries are not filtered:
// they see every card.
//
// A list is comma-separated; each entry is an ordinal among the cards the list filters (decimal
// digits) or a UUID ("GPU-" and a prefix of the card's identifier, matching exactly one card). The
// listed cards become devices 0, 1, ... in the list's order; the first entry that is not valid
// (out of range, repeated, matching no card or more than one) ends the list. An empty list shows
// no card; an absent one shows them all.
//   NVIDIA: CUDA_VISIBLE_DEVICES.
//   AMD:    ROCR_VISIBLE_DEVICES first, then HIP_VISIBLE_DEVICES (CUDA_VISIBLE_DEVICES when that is
//           absent) over the cards ROCR_VISIBLE_DEVICES left.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/vendor.h"

namespace xk {

struct SimVisibleDevices {
  std::optional<std::string> cuda;  // CUDA_VISIBLE_DEVICES
  std::optional<std::string> hip;   // HIP_VISIBLE_DEVICES
  std::optional<std::string> rocr;  // ROCR_VISIBLE_DEVICES
};

// The three variables of this process's environment (a variable that is not set is absent).
SimVisibleDevices simVisibleDevicesFromEnvironment();

// Positions into `uuids` (the cards one list filters, in their order) of the cards the list shows.
std::vector<size_t> visibleDevicePositions(const std::optional<std::string>& list,
                                           const std::vector<std::string>& uuids);

// Positions into `uuids` (the vendor's cards in description order) of the cards its runtime
// enumerates, device 0 first.
std::vector<size_t> simRuntimeDevices(Vendor vendor, const SimVisibleDevices& lists,
                                      const std::vector<std::string>& uuids);

}  // namespace xk
