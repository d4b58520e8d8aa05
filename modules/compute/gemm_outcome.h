// What the gemm step's sweep of one card concludes beyond its evidence and metrics: the flags on
// which the card's status rests and the names of the checks that certified nothing. Cleared before
// the sweep; the flags are only ever set and the lists only grow.
#pragma once

#include <string>
#include <vector>

namespace xk {

struct GemmOutcomeLists {
  std::vector<std::string> no_output;              // certified precisions whose output stayed unwritten
  std::vector<std::string> no_output_uncertified;  // uncertified precisions and exact-input runs that wrote nothing
  std::vector<std::string> exact_unwritten;        // exact formats that left words unwritten
  std::vector<std::string> exact_stopped;          // exact formats stopped by a defect of the program
  std::vector<std::string> exact_unconfirmed;      // exact formats refused their confirmed machine code
};

struct GemmSweepOutcome {
  bool ran_any = false;            // some precision was measured or some exact check made a call
  bool any_outside = false;        // a certified result lies outside its envelope
  bool all_no_output = false;      // every certified precision returned no valid output
  bool outside_confirmed = false;  // such a finding stands on output that showed the context alive
  bool outside_pending = false;    // a certified result without valid output, not yet shown alive
  GemmOutcomeLists lists;
};

}  // namespace xk
