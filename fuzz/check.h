// FUZZ_CHECK, the one way every fuzz target reports a finding of its own:
// print the failed condition and why, then abort like a sanitizer. Kept
// apart from harness.h for the targets that call a module directly and
// need none of the harness's files and scratch folder.
#pragma once

#include <stdio.h>
#include <stdlib.h>

#define FUZZ_CHECK(cond, ...)                                 \
    do {                                                       \
        if (!(cond)) {                                         \
            fprintf(stderr, "fuzz check failed: %s: ", #cond); \
            fprintf(stderr, __VA_ARGS__);                      \
            fprintf(stderr, "\n");                             \
            abort();                                           \
        }                                                      \
    } while (0)
