// The host's kernel/driver log, captured for Xid detection.
#pragma once

#include <string>

#include "hal/telemetry/host_info.h"

namespace xk {

// The kernel log device, "/dev/kmsg" unless set; tests point it at a fixture file.
const std::string& kernelLogPath();
void setKernelLogPath(std::string path);

// The newest line_limit lines of the kernel log, each as "[seconds.micros] message" (lines without a
// kernel record header are kept as they are). Collected when the log could be read; otherwise
// permission_denied (the system's error in errno_text) or not_supported / unavailable with a reason.
// Never blocks: reading stops at the end of what the kernel holds.
KernelLog readKernelLog(int line_limit);

// "[    5.250000] message" for a kernel log record "6,1234,5250000,-;message"; other text unchanged.
std::string formatKmsgRecord(const std::string& record);

}  // namespace xk
