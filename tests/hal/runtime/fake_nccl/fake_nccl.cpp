// A stand-in collective library for the loader's tests: the collective entry points, answering
// "not done" to every call, with ncclGetVersion or ncclAllReduce left out by definition.
#include <cstddef>

extern "C" {

__attribute__((visibility("default"))) const char* ncclGetErrorString(int) { return "fake collective"; }
#ifndef FAKE_NCCL_WITHOUT_VERSION
__attribute__((visibility("default"))) int ncclGetVersion(int* version) {
  *version = 22809;
  return 0;
}
#endif
__attribute__((visibility("default"))) int ncclCommInitAll(void**, int, const int*) { return 5; }
__attribute__((visibility("default"))) int ncclCommDestroy(void*) { return 0; }
__attribute__((visibility("default"))) int ncclGroupStart() { return 0; }
__attribute__((visibility("default"))) int ncclGroupEnd() { return 0; }
#ifndef FAKE_NCCL_WITHOUT_ALLREDUCE
__attribute__((visibility("default"))) int ncclAllReduce(const void*, void*, size_t, int, int, void*, void*) {
  return 5;
}
#endif

}  // extern "C"
