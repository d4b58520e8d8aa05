#include "records/run_queries.h"

#include <algorithm>

#include "core/module_readers.h"

namespace xk {

Status isolatedRunVerdict(const std::vector<std::string>& part_texts, const std::vector<WorkerOutcome>& outcomes) {
  int rank = 0;
  for (const ModuleResult& m : readModuleResults(part_texts)) rank = std::max(rank, runOrderRank(m));
  for (const WorkerOutcome& o : outcomes) {
    if (o.kind != WorkerEnd::ok) rank = std::max(rank, 3);
  }
  return runOrderVerdict(rank);
}

}  // namespace xk
