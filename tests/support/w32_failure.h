#pragma once
// The w32_exception a call throws; a call that throws nothing fails the test.
#include <gtest/gtest.h>

#include "core/errors/exceptions.h"

namespace zvtest {

template <class Call>
w32_exception Failure(Call call) {
    try {
        call();
    } catch (const w32_exception& e) {
        return e;
    }
    ADD_FAILURE() << "no w32_exception";
    return w32_exception("", 0);
}

}  // namespace zvtest
