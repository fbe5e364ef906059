#pragma once

#include <QtTest>

// Where a test cannot run it skips and says why; in CI (CI=true) it fails instead, so
// that a run which left it out is never reported as passed.
inline bool inContinuousIntegration()
{
    return qgetenv("CI") == "true";
}

#define SKIP_OR_FAIL(message)                                                                                          \
    do {                                                                                                               \
        if (inContinuousIntegration())                                                                                 \
            QFAIL(message);                                                                                            \
        QSKIP(message);                                                                                                \
    } while (false)
