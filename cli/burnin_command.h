// The `burnin` command: the heated correctness soak on the machine's cards, recorded like a
// collected run, with a progress bar while it runs, the soak report after it and the exit code of
// its judgement. NVIDIA cards run the soak with every tuning option; AMD cards run their own soak
// with only the seconds, the telemetry stream and the maximum-power switch.
#pragma once

#include <memory>

#include "core/check_options.h"
#include "core/cli_options.h"
#include "core/test_module.h"

namespace xk {

// Which soak module a vendor's cards run; the command creates it directly.
std::unique_ptr<ITestModule> burninModule(Vendor vendor);

int runBurnin(CliOptions& options, const BurninOptions& burnin);

// The notes on options a path does not use (standard error): the NVIDIA soak runs no library GEMM;
// the AMD soak honours no "--load" list.
void burninGemmNote(const BurninOptions& burnin);
void amdLoadNote(const BurninOptions& burnin, const char* vendor_name);

}  // namespace xk
