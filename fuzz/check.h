#pragma once

#include <cstdio>
#include <cstdlib>

// A broken invariant in a fuzz target: say which, then abort, so that libFuzzer keeps
// the input and a replay fails.
#define FUZZ_CHECK(condition, what)                                                                                    \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            std::fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, what);                                             \
            std::abort();                                                                                              \
        }                                                                                                              \
    } while (false)
