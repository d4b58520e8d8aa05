// Questions asked of the results of a whole run, as the run records see them. The questions asked
// of module results alone are modules/module_queries.h.
#pragma once

#include <string>
#include <vector>

#include "modules/module_queries.h"
#include "records/run_document.h"

namespace xk {

// The verdict of a run whose cards ran in worker processes: the run order over the parts' modules
// (joined by step name), raised to at least 3 by every worker whose kind is not exactly "ok".
Status isolatedRunVerdict(const std::vector<std::string>& part_texts, const std::vector<WorkerOutcome>& outcomes);

}  // namespace xk
