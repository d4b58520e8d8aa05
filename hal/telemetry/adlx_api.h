// The AMD display driver's programming interface (ADLX) as the bridge uses it, behind a thin layer
// of plain C++ interfaces: one implementation talks to the driver's library where it exists, and
// tests put a scripted one in its place. Every query answers false when the driver's call did not
// succeed; objects are released when their owner lets go of them.
//
// The driver ships no such library on this platform, so production has no implementation and the
// bridge reports itself absent.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace xk::adlx {

// The values of the performance-monitoring interfaces.
enum class Metric {
  gpu_usage,
  gpu_clock,
  vram_clock,
  temperature,
  hotspot_temperature,
  intake_temperature,
  power,
  total_board_power,
  fan_speed,
  voltage,
  memory_temperature,  // only through version 1 of the metrics interfaces
  fan_duty,            // only through version 3 of the metrics interfaces
};

enum class Tuning { manual_graphics, manual_power, automatic, preset };

class Gpu {
 public:
  virtual ~Gpu() = default;
  virtual bool name(std::string& out) = 0;
  // Identity texts, hexadecimal as the driver writes them.
  virtual bool vendorId(std::string& out) = 0;
  virtual bool deviceId(std::string& out) = 0;
  virtual bool subsystemVendorId(std::string& out) = 0;
  virtual bool subsystemId(std::string& out) = 0;
  virtual bool revisionId(std::string& out) = 0;
  virtual bool vramType(std::string& out) = 0;
  virtual bool biosInfo(std::string& part_number, std::string& version, std::string& date) = 0;
  // Version 1 of the GPU interface: the bus type (3..7 for PCIe 1..5) and lane width.
  virtual bool offersGpu1() = 0;
  virtual bool pciBusType(int32_t& out) = 0;
  virtual bool pciBusLaneWidth(uint32_t& out) = 0;
};

class MetricsSupport {
 public:
  virtual ~MetricsSupport() = default;
  // Whether the interface version (1 or 3) that serves a newer metric is offered.
  virtual bool offersVersion(int version) = 0;
  virtual bool isSupported(Metric metric, bool& supported) = 0;
  virtual bool totalBoardPowerRange(int32_t& min_w, int32_t& max_w) = 0;
};

class Metrics {
 public:
  virtual ~Metrics() = default;
  virtual bool offersVersion(int version) = 0;
  // The value as the driver gives it: W, degrees C, MHz, percent, RPM or mV.
  virtual bool value(Metric metric, double& out) = 0;
};

class GraphicsTuning {
 public:
  virtual ~GraphicsTuning() = default;
  virtual bool minFrequency(int32_t& mhz) = 0;
  virtual bool maxFrequencyRange(int32_t& min_mhz, int32_t& max_mhz) = 0;
  virtual bool maxFrequency(int32_t& mhz) = 0;
  // The factory setting of the maximum frequency, when the driver reports one.
  virtual bool maxFrequencyDefault(int32_t& mhz) = 0;
  virtual bool setMaxFrequency(int32_t mhz) = 0;
  virtual bool voltageRange(int32_t& min_mv, int32_t& max_mv) = 0;
};

class PowerTuning {
 public:
  virtual ~PowerTuning() = default;
  virtual bool powerLimitRange(int32_t& min_pct, int32_t& max_pct) = 0;
  virtual bool powerLimit(int32_t& pct) = 0;
  virtual bool setPowerLimit(int32_t pct) = 0;
  // Version 1 of the power tuning interface: the factory power limit.
  virtual bool offersDefault() = 0;
  virtual bool powerLimitDefault(int32_t& pct) = 0;
};

class TuningServices {
 public:
  virtual ~TuningServices() = default;
  virtual bool isSupported(Tuning kind, Gpu& gpu, bool& supported) = 0;
  // The manual tuning interfaces of a GPU (graphics in its version 2); null when not given.
  virtual std::unique_ptr<GraphicsTuning> manualGraphicsTuning(Gpu& gpu) = 0;
  virtual std::unique_ptr<PowerTuning> manualPowerTuning(Gpu& gpu) = 0;
};

// The driver's system interface after initialisation.
class System {
 public:
  virtual ~System() = default;
  // The services and the GPU list, taken once while the session opens.
  virtual bool openPerformanceServices() = 0;
  virtual bool openGpuList() = 0;
  virtual int32_t gpuCount() = 0;
  virtual std::shared_ptr<Gpu> gpuAt(int32_t index) = 0;  // null when the fetch fails
  virtual std::unique_ptr<MetricsSupport> supportedMetrics(Gpu& gpu) = 0;
  virtual std::unique_ptr<Metrics> currentMetrics(Gpu& gpu) = 0;
  virtual std::unique_ptr<TuningServices> tuningServices() = 0;
};

// The loaded library: its two exports.
class Driver {
 public:
  virtual ~Driver() = default;
  virtual bool queryFullVersion(uint64_t& version) = 0;
  virtual std::unique_ptr<System> initialize(uint64_t version) = 0;
};

// Makes the driver of the process's session; null when the library cannot be loaded. Production's
// answers null; a test installs its own before the session first opens.
using DriverFactory = std::function<std::unique_ptr<Driver>()>;
DriverFactory& driverFactory();

}  // namespace xk::adlx
