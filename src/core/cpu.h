// What the processor offers beyond the x86-64 baseline the program is built
// for. A few kernels on every job's path (GLB writing, decimation) have a
// second, wider version compiled for AVX2 and chosen at run time, so that
// the one executable still starts on any x86-64 processor.
#pragma once

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
//! Marks a function compiled for AVX2 (without FMA: no product and sum may
//! be fused, so the wide kernels round exactly as the baseline ones).
#define GW_TARGET_AVX2 __attribute__((target("avx2")))
#define GW_HAVE_AVX2_KERNELS 1
#endif

namespace gw::cpu {

//! Whether the AVX2 kernels may run: the processor has AVX2 and no
//! BaselineOnly is alive.
bool UseAvx2();

//! While it lives, UseAvx2 answers false, so that tests cover the baseline
//! kernels on a machine that has AVX2. Not for concurrent use with kernels
//! that are running.
class BaselineOnly {
 public:
  BaselineOnly();
  ~BaselineOnly();
  BaselineOnly(const BaselineOnly&) = delete;
  BaselineOnly& operator=(const BaselineOnly&) = delete;
};

}  // namespace gw::cpu
