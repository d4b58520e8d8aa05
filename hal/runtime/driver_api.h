// The few driver API entry points the program asks for through `GpuRuntime::driverEntryPoint`,
// with the driver's own signatures: statuses are the driver's result codes (0 = success), a
// device is the driver's ordinal handle and a context an opaque pointer.
#pragma once

namespace xk {

using DriverDevice = int;
using DriverContext = void*;

// "cuDeviceGet", version 2000: the driver's device for a runtime ordinal.
using DriverDeviceGetFn = int (*)(DriverDevice* device, int ordinal);
// "cuCtxCreate", version 3020: a new context on the device, made current on the calling thread.
using DriverCtxCreateFn = int (*)(DriverContext* context, unsigned flags, DriverDevice device);
// "cuCtxPopCurrent", version 4000: takes the calling thread's current context off it.
using DriverCtxPopCurrentFn = int (*)(DriverContext* context);
// "cuCtxDestroy", version 4000.
using DriverCtxDestroyFn = int (*)(DriverContext context);

}  // namespace xk
