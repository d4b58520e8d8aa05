// A card the view tests draw: a 384-bit GDDR6X card with 7 GPCs in its reference row and a codec
// engine.
#pragma once

#include "gui/model/card_spec.h"
#include "hal/reference_data.h"

#include <cstdint>

namespace xk::gui {

inline constexpr uint64_t kGiB = 1ull << 30;

inline CardSpec adaCard() {
  static const ReferenceData reference = parseReferenceData(R"({"gpus": [
    {"match": {"device_id": ["2684"], "mem_type": "GDDR6X", "mem_gb": 24}, "arch": "ada", "sm_count": 128,
     "gpc_count": 7}]})");
  DeviceProps p;
  p.vendor = Vendor::NVIDIA;
  p.model = "NVIDIA GeForce RTX 4090";
  p.pci_device_id = 0x268410de;
  p.sm_count = 128;
  p.mem_bus_bits = 384;
  p.l2_cache_bytes = 72ull << 20;
  p.arch = "ada";
  CardSpec spec = fillCardSpec(p, MemoryInfo{24 * kGiB, 3, {}}, reference);
  spec.has_codec_engine = true;
  return spec;
}

}  // namespace xk::gui
