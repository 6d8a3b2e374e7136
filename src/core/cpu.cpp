#include "core/cpu.h"

#include <atomic>

namespace gw::cpu {
namespace {

std::atomic<int> baseline_only{0};

bool hasAvx2() {
#if defined(GW_HAVE_AVX2_KERNELS)
  // The operating system must also save the wide registers; GCC's check
  // reads the XSAVE state as well as the CPUID bit.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

}  // namespace

bool UseAvx2() {
  static const bool has = hasAvx2();
  return has && baseline_only.load(std::memory_order_relaxed) == 0;
}

BaselineOnly::BaselineOnly() { baseline_only.fetch_add(1, std::memory_order_relaxed); }
BaselineOnly::~BaselineOnly() { baseline_only.fetch_sub(1, std::memory_order_relaxed); }

}  // namespace gw::cpu
