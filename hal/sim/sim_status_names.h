// The texts and names of the runtimes' status numbers, as the CUDA runtime gives them (the
// shared numbers of gpu_types.h).
#pragma once

namespace xk {

// The runtime's text of a status ("invalid argument"), for both vendors.
const char* simStatusMessage(int status);

// The runtime's name of a status without its vendor prefix ("ErrorInvalidValue").
const char* simStatusName(int status);

}  // namespace xk
