// The likely cause of a diagnostic: one rule list over the gathered facts, first rule that applies
// decides. Failure texts come first (enumeration errors, quick-pass failures, event-log entries),
// then the quick pass's outcome and the display adapters' state, last the host's crash history.
#pragma once

#include "net/diag_document.h"

namespace xk {

// Whether the record came from a stack that probed the card ("nvml", "hip", "nvidia-smi", "amdsmi",
// "amd-smi", "metal"; exact), as opposed to an operating-system list.
bool isProbedSource(const DisplayAdapter& adapter);

// The likely cause named by the facts; never host-crash, which only crash recovery sets.
ErrorClass classifyLikelyCause(const DiagFacts& facts);

}  // namespace xk
