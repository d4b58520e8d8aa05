// The simulated nvJPEG: the entry points of the nvJPEG table (nvjpeg_library.h) as in-process
// functions over a simulated machine's NVIDIA cards, with libjpeg-turbo doing the coding on the
// host. A handle belongs to the device current on the calling thread when it is made. Images are
// read from and written to the card's memory (device addresses are host addresses), and each encode
// and decode is queued on the caller's stream (the device's default stream for null) with a modelled
// time of a few milliseconds, so the stream's synchronisation waits for it as for the real library.
// Every call passes the card's fault accounting under its nvJPEG name ("nvjpegDecode"), so
// call_fails and hang faults name nvJPEG calls; a card's "jpeg" description (sim_machine.h) gives
// the hardware decoder query's answer and a decode that damages its output. Handles and states not
// destroyed appear in the machine's leak report.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hal/runtime/nvjpeg_library.h"

namespace xk {

class SimMachine;

// Fills every entry point from the simulated library of `machine`, which must outlive every handle
// made through it. The last machine filled in serves the table.
void fillSimulatedNvjpeg(NvjpegLibrary& lib, SimMachine& machine);

// One line per handle or state of `machine` still held.
std::vector<std::string> simNvjpegLeaks(const SimMachine& machine);

// How many nvjpegCreateEx calls of the process began while another was still inside: 0 when every
// caller holds the creation lock.
uint64_t simNvjpegCreateOverlaps();

}  // namespace xk
