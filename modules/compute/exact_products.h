// The host answers' products on processors with AVX2 and FMA: register-blocked forms of the fma
// chain (FP32, FP64) and of the int8 sums.
//
// Matrices are n x n and column-major, as in exact_operands.h; the Product calls compute the columns
// [lo, hi) of C = A * B, the Answer calls all of C on threads. A tile of C stays in registers for a
// block of k steps and is carried to the next block through memory in its own format, and every
// element still takes k = 0, 1, ..., n - 1 in order, one rounding per step, from +0: the bits are the
// scalar chain's for any n, any column range, any threads and any operands (NaN payloads and signed
// zeros included). The int8 sums are exact, so their order does not matter. Only call these when
// `hostHasAvx2Fma()` answers true.
#pragma once

#include <cstddef>
#include <cstdint>

#include "modules/compute/row_pool.h"

namespace xk {

void fmaChainProductAvx2(const float* a, const float* b, float* c, int n, int lo, int hi);
void fmaChainProductAvx2(const double* a, const double* b, double* c, int n, int lo, int hi);
// The whole fma-chain product on up to `threads` threads started through `start` (the caller works
// too; when a thread cannot start, the others do its share). A is packed once for all of them and
// the threads take columns of C as they come free, so a thread the system holds back holds no one
// up. Each element is still computed whole by one thread: the bits do not depend on the threads.
void fmaChainAnswerAvx2(const float* a, const float* b, float* c, int n, int threads, const AnswerThreadStarter& start);
void fmaChainAnswerAvx2(const double* a, const double* b, double* c, int n, int threads,
                        const AnswerThreadStarter& start);

void int8ProductAvx2(const int8_t* a, const int8_t* b, int32_t* c, int n, int lo, int hi);
// The whole int8 product on threads, shared out as fmaChainAnswerAvx2 shares the chains.
void int8AnswerAvx2(const int8_t* a, const int8_t* b, int32_t* c, int n, int threads, const AnswerThreadStarter& start);

// Rows [lo, hi) of the double sums of products (one rounding for each product and one for each
// sum, k ascending from +0), stored as float: out[i*n + j] = float(sum_k a[i*n + k] * b[j*n + k]),
// with A by rows and B by columns. The same bits as the scalar loop.
void doubleDotProductAvx2(const double* a, const double* b, float* out, size_t n, size_t lo, size_t hi);

}  // namespace xk
