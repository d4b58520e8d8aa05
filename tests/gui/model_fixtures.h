// Fixture records the GUI's model and view tests share: the RTX 4090 as the inventory lists it, its
// Gen 4 x16 link read, a reading under load and one step of a finished run.
#pragma once

#include "gui/model/idle_sampler.h"
#include "gui/model/run_state.h"
#include "hal/inventory/inventory.h"
#include "hal/telemetry/telemetry.h"

#include <cstdint>
#include <map>
#include <string>

namespace xk::gui {

// The card's identity: no serial, no link read.
inline GpuInfo fixtureAdaInfo() {
  GpuInfo g;
  DeviceProps& p = g.ctx.props;
  p.vendor = Vendor::NVIDIA;
  p.model = "NVIDIA GeForce RTX 4090";
  p.die = "AD102";
  p.arch = "ada";
  p.board_subvendor = "ASUS";
  p.vbios_version = "95.02.18";
  p.pci_bus_id = "00000000:01:00.0";
  return g;
}

// A link read at Gen 4 x16, its most.
inline PcieLinkReading fixtureGen4x16Link() {
  PcieLinkReading link;
  link.current_gen = link.max_gen = 4;
  link.current_width = link.max_width = 16;
  link.current_gen_state = link.current_width_state = link.state = ReadingState::collected;
  return link;
}

// A reading of chip temperature, power, SM clock and core voltage, each read.
inline IdleSample fixtureLoadSample(float edge_c, float power_w, float core_mhz, uint32_t core_mv) {
  IdleSample s;
  s.edge_c = edge_c;
  s.has_edge = true;
  s.power_w = power_w;
  s.has_power = true;
  s.core_mhz = core_mhz;
  s.has_core_mhz = true;
  s.core_mv = core_mv;
  s.has_core_mv = true;
  return s;
}

// One step of a finished run with the selected card's metrics.
inline StepRecord fixtureStep(const std::string& name, StageKind stage, Status status, StepMark mark,
                              const std::map<std::string, double>& metrics = {}) {
  StepRecord r;
  r.name = name;
  r.stage = stage;
  r.status = status;
  r.mark = mark;
  for (const auto& [key, value] : metrics) r.metrics[key].v = value;
  return r;
}

}  // namespace xk::gui
