#pragma once
// Extraction into a folder with explicit bounds. The public
// UnzipFile::ExtractToDirectory passes the bounds of zip/Limits.h; tests
// pass smaller ones here.
#include <cstdint>

#include "core/base/types.h"
#include "zip/UnzipFile.h"

namespace zvZip {
namespace detail {

// At most `maxEntries` entries are taken and at most `maxBytes` bytes are
// written for all files together; passing either returns -1 as a broken
// archive, with nothing of the entry that passed it left behind. A write
// that the system refused is described in `failure` when one is given.
std::int64_t ExtractToDirectory(UnzipFile& archive, const utf_string& directory,
                                std::uint64_t maxEntries, std::uint64_t maxBytes,
                                ExtractFailure* failure = nullptr);

}  // namespace detail
}  // namespace zvZip
