// The HIP runtime's types and entry points as this program uses them, declared here because the
// runtime is opened by name at run time ("libamdhip64.so.7") and no HIP header is part of the
// build. The property record is the runtime's 1472-byte layout of its 6.0 property query.
#pragma once

#include <cstddef>
#include <cstdint>

namespace xk::hip {

using hipError_t = int;
using hipStream_t = void*;
using hipEvent_t = void*;
using hipModule_t = void*;
using hipFunction_t = void*;

struct hipDim3 {
  uint32_t x, y, z;
};

struct hipDeviceProp {
  char name[256];
  uint8_t uuid[16];
  char luid[8];
  unsigned int luidDeviceNodeMask;
  size_t totalGlobalMem;
  size_t sharedMemPerBlock;
  int regsPerBlock;
  int warpSize;
  size_t memPitch;
  int maxThreadsPerBlock;
  int maxThreadsDim[3];
  int maxGridSize[3];
  int clockRate;  // kHz
  size_t totalConstMem;
  int major;
  int minor;
  size_t textureAlignment;
  size_t texturePitchAlignment;
  int deviceOverlap;
  int multiProcessorCount;
  int kernelExecTimeoutEnabled;
  int integrated;
  int canMapHostMemory;
  int computeMode;
  int maxTexture1D;
  int maxTexture1DMipmap;
  int maxTexture1DLinear;
  int maxTexture2D[2];
  int maxTexture2DMipmap[2];
  int maxTexture2DLinear[3];
  int maxTexture2DGather[2];
  int maxTexture3D[3];
  int maxTexture3DAlt[3];
  int maxTextureCubemap;
  int maxTexture1DLayered[2];
  int maxTexture2DLayered[3];
  int maxTextureCubemapLayered[2];
  int maxSurface1D;
  int maxSurface2D[2];
  int maxSurface3D[3];
  int maxSurface1DLayered[2];
  int maxSurface2DLayered[3];
  int maxSurfaceCubemap;
  int maxSurfaceCubemapLayered[2];
  size_t surfaceAlignment;
  int concurrentKernels;
  int ECCEnabled;
  int pciBusID;
  int pciDeviceID;
  int pciDomainID;
  int tccDriver;
  int asyncEngineCount;
  int unifiedAddressing;
  int memoryClockRate;  // kHz
  int memoryBusWidth;
  int l2CacheSize;
  int persistingL2CacheMaxSize;
  int maxThreadsPerMultiProcessor;
  int streamPrioritiesSupported;
  int globalL1CacheSupported;
  int localL1CacheSupported;
  size_t sharedMemPerMultiprocessor;
  int regsPerMultiprocessor;
  int managedMemory;
  int isMultiGpuBoard;
  int multiGpuBoardGroupID;
  int hostNativeAtomicSupported;
  int singleToDoublePrecisionPerfRatio;
  int pageableMemoryAccess;
  int concurrentManagedAccess;
  int computePreemptionSupported;
  int canUseHostPointerForRegisteredMem;
  int cooperativeLaunch;
  int cooperativeMultiDeviceLaunch;
  size_t sharedMemPerBlockOptin;
  int pageableMemoryAccessUsesHostPageTables;
  int directManagedMemAccessFromHost;
  int maxBlocksPerMultiProcessor;
  int accessPolicyMaxWindowSize;
  size_t reservedSharedMemPerBlock;
  int hostRegisterSupported;
  int sparseHipArraySupported;
  int hostRegisterReadOnlySupported;
  int timelineSemaphoreInteropSupported;
  int memoryPoolsSupported;
  int gpuDirectRDMASupported;
  unsigned int gpuDirectRDMAFlushWritesOptions;
  int gpuDirectRDMAWritesOrdering;
  unsigned int memoryPoolSupportedHandleTypes;
  int deferredMappingHipArraySupported;
  int ipcEventSupported;
  int clusterLaunch;
  int unifiedFunctionPointers;
  int reserved[63];
  int hipReserved[32];
  char gcnArchName[256];
  size_t maxSharedMemoryPerMultiProcessor;
  int clockInstructionRate;
  unsigned int arch;  // feature bit field
  unsigned int* hdpMemFlushCntl;
  unsigned int* hdpRegFlushCntl;
  int cooperativeMultiDeviceUnmatchedFunc;
  int cooperativeMultiDeviceUnmatchedGridDim;
  int cooperativeMultiDeviceUnmatchedBlockDim;
  int cooperativeMultiDeviceUnmatchedSharedMem;
  int isLargeBar;
  int asicRevision;
};
static_assert(sizeof(hipDeviceProp) == 1472, "the runtime fills 1472 bytes");
static_assert(offsetof(hipDeviceProp, gcnArchName) == 1160);

// Attribute numbers of the runtime's device attribute query.
inline constexpr int kAttrClockRate = 5;
inline constexpr int kAttrHostNativeAtomicSupported = 15;
inline constexpr int kAttrIntegrated = 16;
inline constexpr int kAttrKernelExecTimeout = 18;
inline constexpr int kAttrL2CacheSize = 19;
inline constexpr int kAttrComputeCapabilityMajor = 23;
inline constexpr int kAttrMaxThreadsPerBlock = 56;
inline constexpr int kAttrMemoryBusWidth = 59;
inline constexpr int kAttrMemoryClockRate = 60;
inline constexpr int kAttrComputeCapabilityMinor = 61;
inline constexpr int kAttrMultiprocessorCount = 63;
inline constexpr int kAttrPageableMemoryAccessUsesHostPageTables = 66;
inline constexpr int kAttrSharedMemPerBlockOptin = 75;
inline constexpr int kAttrWarpSize = 87;
inline constexpr int kAttrWallClockRate = 10017;

// Entry points, one pointer type each, resolved by these names.
using GetDeviceCountFn = hipError_t (*)(int*);
using GetDevicePropertiesFn = hipError_t (*)(hipDeviceProp*, int);  // "hipGetDevicePropertiesR0600"
using DeviceGetAttributeFn = hipError_t (*)(int*, int, int);
using DeviceGetPciBusIdFn = hipError_t (*)(char*, int, int);
using GetVersionFn = hipError_t (*)(int*);  // hipRuntimeGetVersion, hipDriverGetVersion
using SetDeviceFn = hipError_t (*)(int);
using GetDeviceFn = hipError_t (*)(int*);
using VoidFn = hipError_t (*)();  // hipDeviceSynchronize, hipGetLastError, hipPeekAtLastError
using ErrorTextFn = const char* (*)(hipError_t);
using MemGetInfoFn = hipError_t (*)(size_t*, size_t*);
using MallocFn = hipError_t (*)(void**, size_t);
using FreeFn = hipError_t (*)(void*);
using HostMallocFn = hipError_t (*)(void**, size_t, unsigned);
using HostGetDevicePointerFn = hipError_t (*)(void**, void*, unsigned);
using MemsetFn = hipError_t (*)(void*, int, size_t);
using MemsetAsyncFn = hipError_t (*)(void*, int, size_t, hipStream_t);
using MemcpyFn = hipError_t (*)(void*, const void*, size_t, int);
using MemcpyAsyncFn = hipError_t (*)(void*, const void*, size_t, int, hipStream_t);
using MemcpyPeerAsyncFn = hipError_t (*)(void*, int, const void*, int, size_t, hipStream_t);
using CanAccessPeerFn = hipError_t (*)(int*, int, int);
using EnablePeerAccessFn = hipError_t (*)(int, unsigned);
using DisablePeerAccessFn = hipError_t (*)(int);
using StreamCreateFn = hipError_t (*)(hipStream_t*);
using StreamCreateWithFlagsFn = hipError_t (*)(hipStream_t*, unsigned);
using StreamFn = hipError_t (*)(hipStream_t);
using EventCreateFn = hipError_t (*)(hipEvent_t*);
using EventCreateWithFlagsFn = hipError_t (*)(hipEvent_t*, unsigned);
using EventFn = hipError_t (*)(hipEvent_t);
using EventRecordFn = hipError_t (*)(hipEvent_t, hipStream_t);
using EventElapsedTimeFn = hipError_t (*)(float*, hipEvent_t, hipEvent_t);
using ModuleLoadDataFn = hipError_t (*)(hipModule_t*, const void*);
using ModuleGetFunctionFn = hipError_t (*)(hipFunction_t*, hipModule_t, const char*);
// Function, grid x/y/z, block x/y/z, dynamic shared bytes, stream, per-argument pointers, extra.
using ModuleLaunchKernelFn = hipError_t (*)(hipFunction_t, unsigned, unsigned, unsigned, unsigned, unsigned,
                                            unsigned, unsigned, hipStream_t, void**, void**);

// The "extra" list of a module launch that passes the arguments as one buffer.
inline void* const kLaunchParamBufferPointer = reinterpret_cast<void*>(1);
inline void* const kLaunchParamBufferSize = reinterpret_cast<void*>(2);
inline void* const kLaunchParamEnd = reinterpret_cast<void*>(3);

}  // namespace xk::hip
