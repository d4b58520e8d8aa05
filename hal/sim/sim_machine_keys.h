// The keys each object of a machine description (sim_machine.h) may hold. A key the readers do not
// know is refused: a misspelt figure would otherwise leave its default, and the card would run as
// another card.
#pragma once

#include <initializer_list>
#include <string>

#include <nlohmann/json.hpp>

namespace xk {

using KeyList = std::initializer_list<const char*>;

const KeyList& machineKeys();
const KeyList& cardKeys();
// The readings and models of the simulated telemetry (hal/telemetry/sim_telemetry.h) and the
// scripted load; a script step holds "at_s" and these.
const KeyList& telemetryKeys();
const KeyList& faultKeys();

// "unknown key "sm_counv" (the nearest known key is "sm_count")" for the first key of o that is not
// in known (the nearest by edits, letters compared without case); empty when o holds none.
std::string unknownKeyText(const nlohmann::json& o, const KeyList& known);

}  // namespace xk
