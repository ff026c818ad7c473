#pragma once
// A watch on the memory this thread gives back through operator delete,
// which store_schema_key_wipe_test.cpp replaces for the whole test program:
// whether a block that still held the text was freed while the step ran.
// Blocks of the C heap (where the JSON documents live) are not seen; the
// blocks that operator new hands out start zero-filled, so that what the C
// heap left in reused memory is not taken for a copy.
#include <functional>
#include <string>

namespace freedtext {

bool TextFreedDuring(const std::string& text, const std::function<void()>& step);

}  // namespace freedtext
