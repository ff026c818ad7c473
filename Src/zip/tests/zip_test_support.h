#pragma once
// Small helpers that most zip tests share: bytes from text, and the
// w32_exception a call throws.
#include <gtest/gtest.h>

#include <string>

#include "core/errors/exceptions.h"
#include "w32_failure.h"
#include "zip/Compression.h"

namespace ziptest {

inline zvZip::ByteVector_t Bytes(const std::string& text) {
    return zvZip::ByteVector_t(text.begin(), text.end());
}

using zvtest::Failure;

}  // namespace ziptest
