#pragma once
// A check that holds for every input: when it fails, the input is printed
// and the program aborts, so that libFuzzer keeps the input as a crash.

#include <cstdio>
#include <cstdlib>

#define VT_FUZZ_CHECK(cond)                                                              \
  do {                                                                                   \
    if (!(cond)) {                                                                       \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);      \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)
