// `raytrace`: the ray-query check on one card of this machine (the first the compute runtime can
// use, else the first), with the evidence a suite step gathers around it, its console report, the
// run document to "--json" and the exit code. With no card found the check runs on no card and says
// why it could not; an NVIDIA card the runtime cannot use is explained, never traced.
#pragma once

#include "core/cli_options.h"

namespace xk {

int runRaytrace(CliOptions& options);

}  // namespace xk
