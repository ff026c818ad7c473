// The database key's clear-text copies that the job schema makes for a
// moment are wiped before their memory is given back, on every way out.
// This file replaces operator new and delete for the whole test program:
// while a watch is armed on a thread (freed_text_watch.h), each block it
// returns through operator delete is searched for the watched text; blocks
// of the C heap (where the JSON documents live) are not seen.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>

#include "jobengine/records/JsonJobException.h"
#include "jobengine/store/JobSchema.h"
#include "jobengine/tests/freed_text_watch.h"

namespace {

thread_local const std::string* t_textWatched = nullptr;
thread_local bool t_textFreed = false;

void InspectFreedBlock(void* block) {
    if (block == nullptr || t_textWatched == nullptr || t_textWatched->empty()) return;
    if (::memmem(block, ::malloc_usable_size(block), t_textWatched->data(),
                 t_textWatched->size()) != nullptr) {
        t_textFreed = true;
    }
}

}  // namespace

// Not inlined: the compiler would otherwise see a new-expression paired
// with std::free. The nothrow forms are replaced too, so that all memory
// these deletes see comes from malloc.
__attribute__((noinline)) void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    void* p = std::malloc(size == 0 ? 1 : size);
    // What an earlier owner of the memory left (the C heap is not watched)
    // must not be taken for a copy made by the new one.
    if (p != nullptr) std::memset(p, 0, ::malloc_usable_size(p));
    return p;
}
__attribute__((noinline)) void* operator new(std::size_t size) {
    if (void* p = operator new(size, std::nothrow)) return p;
    throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept {
    InspectFreedBlock(p);
    std::free(p);
}
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept {
    InspectFreedBlock(p);
    std::free(p);
}
__attribute__((noinline)) void operator delete(void* p, const std::nothrow_t&) noexcept {
    InspectFreedBlock(p);
    std::free(p);
}

namespace freedtext {

bool TextFreedDuring(const std::string& text, const std::function<void()>& step) {
    t_textFreed = false;
    t_textWatched = &text;
    step();
    t_textWatched = nullptr;
    return t_textFreed;
}

}  // namespace freedtext

namespace {

// True when a block holding `key` was freed while `step` ran. What the step
// returns (the key's store request holds the key) is kept beyond the watch.
bool KeyTextFreedDuring(const std::string& key, const std::function<std::string()>& step) {
    std::string returned;
    return freedtext::TextFreedDuring(key, [&] {
        try {
            returned = step();
        } catch (const JobEngine::JsonJobException&) {
            // The failure of the step is not what is watched.
        }
    });
}

TEST(JobSchemaKeyWipe, ClearCopiesOfTheKeyAreWipedOnEveryWayOut) {
    // 48 bytes in Base64, and a text of the same length that the decoder
    // refuses ("*" is outside its alphabet).
    const std::string good = std::string(63, 'Q') + "A";
    const std::string refused = std::string(63, 'Q') + "*";
    const struct {
        const char* name;
        const std::string& key;
        std::function<std::string(JobEngine::JobSchema&)> step;
    } cases[] = {
        {"KeyStoreBody", good, [](JobEngine::JobSchema& s) { return s.KeyStoreBody(); }},
        {"EncryptWithAGoodKey", good, [](JobEngine::JobSchema& s) { return s.encrypt("x"); }},
        {"EncryptWithAKeyTheDecoderRefuses", refused,
         [](JobEngine::JobSchema& s) { return s.encrypt("x"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JobEngine::JobSchema schema;
        ASSERT_TRUE(schema.SetSecret(c.key, true));
        EXPECT_FALSE(KeyTextFreedDuring(c.key, [&] { return c.step(schema); }));
    }
}

}  // namespace
