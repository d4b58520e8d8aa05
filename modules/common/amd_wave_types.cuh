// The register vectors of the AMD wave matrix builtins, and whether the target has the gfx11 WMMA
// forms (hipcc only; the program's own AMD kernels include it).
#pragma once

#if defined(__HIP__)
namespace xk::amd_wave {

typedef _Float16 Half16 __attribute__((ext_vector_type(16)));
typedef short Short16 __attribute__((ext_vector_type(16)));
typedef float Float8 __attribute__((ext_vector_type(8)));
typedef int Int8 __attribute__((ext_vector_type(8)));
typedef int Int4 __attribute__((ext_vector_type(4)));
typedef int Int2 __attribute__((ext_vector_type(2)));

}  // namespace xk::amd_wave

#if defined(__GFX11__) && __has_builtin(__builtin_amdgcn_wmma_f32_16x16x16_f16_w32)
#define XK_HAVE_WMMA11 1
#else
#define XK_HAVE_WMMA11 0
#endif
#endif  // __HIP__
