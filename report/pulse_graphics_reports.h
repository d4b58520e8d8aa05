// The console reports of the di/dt power-step sweep ("pulse"), the ray-query check ("raytrace",
// also the `raytrace` command's) and the graphics determinism scan ("gfx-verify"). They take the
// result and the inventory: in a step of several cards each card's block opens with its head
// ("GPU <i> - <name>"), then its error line.
#pragma once

#include "core/result.h"
#include "hal/inventory/inventory.h"

namespace xk {

void printPulseResult(const ModuleResult& result, const Inventory& inventory);
void printRaytraceResult(const ModuleResult& result, const Inventory& inventory);
void printGraphicsVerifyResult(const ModuleResult& result, const Inventory& inventory);

}  // namespace xk
