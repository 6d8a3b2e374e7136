// What the fuzz targets share: a check that stops the run when a property
// the reader promises does not hold.
#pragma once

#include <cstdio>
#include <cstdlib>

#define GW_FUZZ_CHECK(cond)                                                           \
  do {                                                                                \
    if (!(cond)) {                                                                    \
      std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                   \
    }                                                                                 \
  } while (0)
