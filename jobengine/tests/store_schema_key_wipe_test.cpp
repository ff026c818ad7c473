// The database key's clear-text copies that the job schema makes for a
// moment are wiped before their memory is given back, on every way out.
// While a watch is armed on this thread, each block returned through
// operator delete is searched for the key's text; blocks of the C heap
// (where the JSON documents live) are not seen.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>

#include "jobengine/records/JsonJobException.h"
#include "jobengine/store/JobSchema.h"

namespace {

thread_local const std::string* t_keyWatched = nullptr;
thread_local bool t_keyTextFreed = false;

void InspectFreedBlock(void* block) {
    if (block == nullptr || t_keyWatched == nullptr || t_keyWatched->empty()) return;
    if (::memmem(block, ::malloc_usable_size(block), t_keyWatched->data(), t_keyWatched->size()) !=
        nullptr) {
        t_keyTextFreed = true;
    }
}

}  // namespace

// Not inlined: the compiler would otherwise see a new-expression paired
// with std::free. The nothrow forms are replaced too, so that all memory
// these deletes see comes from malloc.
__attribute__((noinline)) void* operator new(std::size_t size) {
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
__attribute__((noinline)) void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size == 0 ? 1 : size);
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

namespace {

// True when a block holding `key` was freed while `step` ran. What the step
// returns (the key's store request holds the key) is kept beyond the watch.
bool KeyTextFreedDuring(const std::string& key, const std::function<std::string()>& step) {
    std::string returned;
    t_keyTextFreed = false;
    t_keyWatched = &key;
    try {
        returned = step();
    } catch (const JobEngine::JsonJobException&) {
        // The failure of the step is not what is watched.
    }
    t_keyWatched = nullptr;
    return t_keyTextFreed;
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
