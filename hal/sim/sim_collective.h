// The simulated collective library: the entry points of the collective table (collective_library.h)
// as in-process functions over a simulated machine's cards. An all-reduce is queued on each card's
// stream; the cards' parts meet, the last to arrive writes the element-wise sum into every card's
// answer buffer, and each part ends at the modelled time of a ring all-reduce over the cards' peer
// links. The machine's "collective" description (sim_machine.h) chooses the version, whether the
// library has ncclCommAbort, an initialisation failure, and wrong, unwritten or hung answers.
#pragma once

#include "hal/runtime/collective_library.h"
#include "hal/sim/sim_runtime.h"

namespace xk {

// Fills every entry point and the version from the simulated collective of `machine`, which must
// outlive every communicator made through it. The last machine filled in serves the table.
void fillSimulatedCollective(CollectiveLibrary& lib, SimMachine& machine);

}  // namespace xk
