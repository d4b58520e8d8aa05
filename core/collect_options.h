// The operator's labels of a collect run. Every value is passed through sanitizeUtf8 (core/utf8.h)
// before it is stored here, so the run document only ever holds valid UTF-8.
#pragma once

#include <string>
#include <vector>

namespace xk {

struct CollectOptions {
  std::string specimen_id;
  std::vector<std::string> fault_labels;  // one per "--fault-label"
  std::string note;
};

}  // namespace xk
