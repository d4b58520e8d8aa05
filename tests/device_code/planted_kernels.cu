// Kernels that break the device-code rules on purpose. They are compiled like the program's own
// kernels but linked into nothing: device_code_test.py reads their machine code and must find
// each fault, which shows that the checks of the real kernels can fail.
#include <cuda_fp16.h>
#include <mma.h>

namespace xk::planted {

// Local memory: an array written and read at places known only at run time.
__global__ void plantedSpill(float* out, int pick, int rounds) {
  float staged[256];
  for (int i = 0; i < 256; ++i) staged[i] = out[i];
  for (int i = 0; i < rounds; ++i) staged[(pick + i * 7) & 255] += static_cast<float>(i);
  out[threadIdx.x] = staged[(pick + threadIdx.x) & 255];
}

__device__ void tileProduct(const half* a, const half* b, float* c) {
  using namespace nvcuda;
  wmma::fragment<wmma::matrix_a, 16, 16, 16, half, wmma::row_major> fa;
  wmma::fragment<wmma::matrix_b, 16, 16, 16, half, wmma::col_major> fb;
  wmma::fragment<wmma::accumulator, 16, 16, 16, float> fc;
  wmma::fill_fragment(fc, 0.0f);
  wmma::load_matrix_sync(fa, a, 16);
  wmma::load_matrix_sync(fb, b, 16);
  wmma::mma_sync(fc, fa, fb, fc);
  wmma::store_matrix_sync(c, fc, 16, wmma::mem_row_major);
}

// A tensor-core kernel as the rules want it: tensor instructions from sm_80 on, a trap before.
__global__ void plantedTensorCore(const half* a, const half* b, float* c) {
#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ >= 800
  tileProduct(a, b, c);
#elif defined(__CUDA_ARCH__)
  __trap();
#endif
}

// Declared tensor-core, but its product runs on the ordinary floating-point units.
__global__ void plantedScalarProduct(const float* a, const float* b, float* c) {
  float sum = 0.0f;
  for (int k = 0; k < 16; ++k) sum = sum + a[threadIdx.y * 16 + k] * b[k * 16 + threadIdx.x];
  c[threadIdx.y * 16 + threadIdx.x] = sum;
}

// Tensor instructions on architectures its rule says have none, without a trap.
__global__ void plantedUntrapped(const half* a, const half* b, float* c) { tileProduct(a, b, c); }

// Declared to sleep through its idle time, but spins on the timer instead.
__global__ void plantedSpinWait(unsigned long long* out, unsigned long long wait) {
  const long long start = clock64();
  while (static_cast<unsigned long long>(clock64() - start) < wait) {
  }
  out[threadIdx.x] = static_cast<unsigned long long>(clock64() - start);
}

}  // namespace xk::planted
