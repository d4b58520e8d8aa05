// What the caller of a recorded run decides before the run starts.
#pragma once

#include <cstdint>
#include <string>

#include "core/collect_options.h"
#include "core/work_scale.h"

namespace xk {

struct RunOptions {
  std::string command;        // written to the run block ("collect", ...)
  std::string profile;
  int32_t soak_profile_s = -1;  // -1 = unset
  int32_t soak_override_s = 0;  // 0 = none
  WorkScaling work_scaling;     // a simulated machine's scale and the knobs it changed
  std::string output_dir;     // may be relative or empty (the working directory)
  std::string run_label;      // the operator's label for the run id
  std::string default_label;  // used when run_label is empty (the first card's model name)
  bool redacted = false;
  bool production = false;
  bool no_upload = false;     // writes the "local-only" marker into the parts folder
  CollectOptions labels;      // specimen id, fault classes and note of a labelled run
  std::string tool_version;   // written into the label file
  bool automatic_name = true;     // false: use explicit_run_path (directory and stem)
  std::string explicit_run_path;
  bool write_label_file = true;
  bool append_runs_index = true;
  bool record_history = true;
};

}  // namespace xk
