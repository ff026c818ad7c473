#pragma once
// UndefinedBehaviorSanitizer's vptr check tests that an object's memory is
// readable by writing it into a pipe; with no descriptor left that fails and
// it reports every virtual call as an invalid vptr. The sanitizer build
// (AddressSanitizer and UndefinedBehaviorSanitizer together) therefore skips
// the tests that use up every descriptor; the other builds run them.
#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#define SKIP_WITHOUT_FREE_DESCRIPTORS() \
    GTEST_SKIP() << "the sanitizer's vptr check needs free descriptors"
#else
#define SKIP_WITHOUT_FREE_DESCRIPTORS() static_cast<void>(0)
#endif
