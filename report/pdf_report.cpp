#include "report/pdf_report.h"

#include <cstdio>

namespace xk {

void writePdfReport(const std::string& /*run_file*/, bool /*local_only*/) {
  std::printf("note: no PDF report this run (not available in this build)\n");
}

}  // namespace xk
