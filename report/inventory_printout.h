// The console printout of an inventory: one block per card with its identity, units, memory,
// clocks, host link, board facts, live readings, capability matrix and RMA signs.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hal/inventory/card_authenticity.h"
#include "hal/inventory/inventory.h"
#include "hal/telemetry/telemetry.h"

namespace xk {


// The per-card blocks, after the "== discover" header, the library/driver line and the card count.
// document: the run document built from the same inventory (its "gpus" and "assessment"/"cards").
std::string formatInventory(const Inventory& inventory, const nlohmann::json& document);
void printInventory(const Inventory& inventory, const nlohmann::json& document);

// "  capabilities:" and one line per reading state naming the capabilities in it.
std::string formatCapabilities(const std::vector<Capability>& capabilities);

// Fresh readings of one card: temperature, power, module power, clocks, utilisation; only what
// was collected.
std::string formatLiveLine(IGpuTelemetry& telemetry);

// The module power line of a superchip board; empty unless the module power was collected.
std::string superchipModuleLine(const ModulePowerReading& reading);

// "v4 x16 (max) @ x8 gen3 (8.0 GT/s now)" with the given suffixes; the maximum part and the
// current part each appear only when something of them was read.
std::string formatPcieLink(const PcieLinkReading& reading, const char* max_suffix, const char* now_suffix);

// One "GPU n SKU conformance: <text>" line per card compared with its reference model.
std::string formatAuthenticityLines(const nlohmann::json& document);
void printAuthenticityLines(const nlohmann::json& document);

Conformance readConformance(const nlohmann::json& block);
// True when value is an object whose member key is the boolean true.
bool isJsonTrue(const nlohmann::json& value, const char* key);
// The first object of the array whose member key is an integer equal to value; a shared empty
// object when there is none or array is not an array.
const nlohmann::json& findByIndex(const nlohmann::json& array, const char* key, int value);

}  // namespace xk
