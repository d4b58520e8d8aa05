// The operator's labels of a run: what is known to be wrong with the card before it is checked.
#pragma once

#include <string>
#include <vector>

namespace xk {

// Every text is valid UTF-8 (the option reader passes each through sanitizeUtf8). Defaults empty.
struct CollectOptions {
  std::string specimen_id;
  std::vector<std::string> fault_labels;  // one per "--fault-label"
  std::string note;
};

}  // namespace xk
