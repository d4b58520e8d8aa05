// The worker process of a collect run ("__run-one"): runs the suite on the cards it is given, keeps
// its own progress journal and writes its part file, which the parent merges. It starts no upload.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/cli_options.h"
#include "records/run_document.h"

namespace xk {

// "__run-one --gpu-index <i> | --gpu-indices <csv> --out <path> [--profile p] [--progress <journal>]
// [--soak s] [--gemm-exact-seed n] [--soak-exact-seed n] [--run-id ..] [--run-label ..]
// [--specimen-id ..] [--note ..] [--fault-class ..]..."; argv[1] is the command.
int runRunOneCommand(CliOptions& options, int argc, char** argv);

// Exit code: the verdict's (Pass 0, Warning 1, Fail 2, else 3); 3 when the cards cannot be had, the
// operator stopped the run (the part file then keeps its last in-progress document) or the final
// part cannot be written.
int runOneWorker(const std::vector<int>& gpu_indices, const std::string& profile, const std::string& out_path,
                 int32_t soak_s, const std::string& progress_path, bool redact, bool production, RunInfo run_fields,
                 std::optional<uint64_t> gemm_exact_seed, std::optional<uint64_t> soak_exact_seed);

}  // namespace xk
