// The discover command: which accelerators are present and which of their fields can be read.
#pragma once

#include <string>

#include "core/cli_options.h"

namespace xk {

// "discover" with nothing after it runs on the machine's cards; with only "--mock" and/or
// "--mock-amd" on two mock cards (AMD ones when "--mock-amd" is given). Any other argument is
// "unknown option: <arg>" on standard error and exit 3. argv[1] is the command name.
int runDiscoverCommand(CliOptions& options, int argc, char** argv);

// Exit 0 when at least one card was listed, else 3.
int runDiscover(const CliOptions& options, bool mock, bool mock_amd);

// The error after an enumeration that found no card, without "error: " and the line end.
// nvidia_detail: the NVIDIA enumeration's failure, empty when it succeeded without a card.
std::string noAcceleratorText(bool nvidia_allowed, const std::string& nvidia_detail, bool amd_allowed,
                              const std::string& amd_hip_note);

}  // namespace xk
