#pragma once
// Small helpers that most zip tests share: bytes from text, and the
// w32_exception a call throws.
#include <gtest/gtest.h>

#include <string>

#include "core/errors/exceptions.h"
#include "zip/Compression.h"

namespace ziptest {

inline zvZip::ByteVector_t Bytes(const std::string& text) {
    return zvZip::ByteVector_t(text.begin(), text.end());
}

// The exception that the call throws; a call that throws nothing fails the
// test.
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

}  // namespace ziptest
