#pragma once

// Per-step time stamps of a launch, for measuring where its time goes: built with PELLIX_STEP_STAMPS, each
// step writes "pellix-stamp STEP NANOSECONDS" (CLOCK_MONOTONIC) to standard error; otherwise a step is
// nothing at all.

#if PELLIX_STEP_STAMPS
#include <time.h>

#include <cstdio>
#endif

namespace pellix::host::linux_host {

inline void stepStamp([[maybe_unused]] const char* step) {
#if PELLIX_STEP_STAMPS
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  std::fprintf(stderr, "pellix-stamp %s %lld\n", step,
               static_cast<long long>(now.tv_sec) * 1'000'000'000LL + static_cast<long long>(now.tv_nsec));
#endif
}

}  // namespace pellix::host::linux_host
