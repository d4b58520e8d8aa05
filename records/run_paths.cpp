#include "records/run_paths.h"

#include <string>

namespace xk {

std::filesystem::path telemetryPath(const std::filesystem::path& base, int32_t gpu_index) {
  std::string path = base.string();
  if (gpu_index >= 0) path += ".gpu" + std::to_string(gpu_index);
  path += ".telemetry.cbor";
  return path;
}

}  // namespace xk
