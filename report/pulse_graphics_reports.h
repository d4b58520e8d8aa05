// The console reports of the di/dt power-step sweep ("pulse"), the ray-query check ("raytrace",
// also the `raytrace` command's) and the graphics determinism scan ("gfx-verify"). They take the
// step's result alone: each card block opens with its error line, never a card head.
#pragma once

#include "core/result.h"

namespace xk {

void printPulseResult(const ModuleResult& result);
void printRaytraceResult(const ModuleResult& result);
void printGraphicsVerifyResult(const ModuleResult& result);

}  // namespace xk
