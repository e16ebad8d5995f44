#pragma once
// An invariant of a fuzz target: a violation prints what failed and traps, which libFuzzer reports
// as a crash and saves the input that caused it.

#include <cstdio>

#define FUZZ_CHECK(condition)                                                                   \
    do {                                                                                        \
        if (!(condition)) {                                                                     \
            std::fprintf(stderr, "invariant failed: %s (%s:%d)\n", #condition, __FILE__,       \
                         __LINE__);                                                             \
            __builtin_trap();                                                                   \
        }                                                                                       \
    } while (0)
