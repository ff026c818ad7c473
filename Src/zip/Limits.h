#pragma once
// Bounds on what unpacking may produce. A gzip stream from a peer can expand
// a thousandfold, so every unpacking routine stops with an error (code 27)
// as soon as its output would pass its bound. These are not configuration
// settings; callers that know a tighter bound pass it instead.
#include <cstdint>

namespace zvZip {

// Unpacking into memory: the whole result is held at once.
constexpr std::uint64_t kMaxDecompressToMemoryBytes = 256ULL * 1024 * 1024;
// Unpacking into a file.
constexpr std::uint64_t kMaxDecompressToFileBytes = 4ULL * 1024 * 1024 * 1024;

// The error code of an output that would pass its bound.
constexpr unsigned long kErrorTooLarge = 27;

}  // namespace zvZip
