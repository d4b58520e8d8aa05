// Names of a run's files.
#pragma once

#include <cstdint>
#include <filesystem>

namespace xk {

// The telemetry stream beside a run: base + ".telemetry.cbor" for the run's own stream (gpu_index
// negative), base + ".gpu<i>.telemetry.cbor" for the worker of card i. base is the output
// directory joined with the run's file stem.
std::filesystem::path telemetryPath(const std::filesystem::path& base, int32_t gpu_index);

}  // namespace xk
