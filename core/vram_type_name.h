// Names of memory types, as devices, telemetry libraries and the reference rows write them.
#pragma once

#include <string_view>

#include "core/device_props.h"

namespace xk {

// Case-insensitive but exact: "hbm2e" gives HBM2e, "GDDR6X" GDDR6X; surrounding spaces or any
// other text give unknown.
VramType parseVramType(std::string_view name);

// "GDDR5", "GDDR6", "GDDR6X", "GDDR7", "HBM2", "HBM2e", "HBM3", "HBM3e"; "" for unknown and any
// other value.
const char* vramTypeName(VramType type);

// HBM2 to HBM3e.
bool isHbmType(VramType type);
// GDDR5 to GDDR7.
bool isGddrType(VramType type);

// The memory class a type belongs to: "HBM", "GDDR", or "" for unknown.
const char* memoryTypeClass(VramType type);
// The memory class a bus of that many bits implies: "HBM" from 1024 bits (stacked memory), "GDDR"
// from 1 to 512 bits, "" for any other width.
const char* busWidthClass(double bits);

}  // namespace xk
