// Bytes a peer sends as an archive or a packed stream: a ZIP archive (a
// plug-in package, a transferred folder) listed and extracted into a fresh
// temporary folder with small bounds, and the same bytes unpacked in memory
// as a gzip and as a zlib stream, also with a small bound.
#include <boost/filesystem.hpp>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "core/errors/exceptions.h"
#include "fuzz_support.h"
#include "zip/UnzipFile.h"
#include "zip/internal/Extract.h"
#include "zip/internal/FilterOperations.h"

namespace fs = boost::filesystem;

namespace {

constexpr std::uint64_t kMaxEntries = 64;
constexpr std::uint64_t kMaxBytes = 1024 * 1024;

using zvfuzz::Require;

// The folder under which each run makes its own, removed at exit.
fs::path Base() {
    static const zvfuzz::ScratchFolder base("zvfuzz-zip");
    return base.path();
}

void Extract(const std::uint8_t* data, std::size_t size) {
    const fs::path run = Base() / "run";
    const fs::path archivePath = run / "in.zip";
    const fs::path target = run / "out";
    fs::create_directories(target);
    {
        std::ofstream out(archivePath.string(), std::ios::binary);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    {
        zvZip::UnzipFile archive;
        if (archive.Open(archivePath.string()) == 0) {
            try {
                archive.GetEntries();
            } catch (const w32_exception&) {
            }
            try {
                zvZip::detail::ExtractToDirectory(archive, target.string(), kMaxEntries, kMaxBytes);
            } catch (const w32_exception&) {
            }
        }
    }
    // Whatever the archive's names, nothing was written beside the target
    // folder, and within it no more than the bounds allow.
    std::uint64_t entries = 0;
    for (fs::directory_iterator it(run), end; it != end; ++it) {
        Require(it->path() == archivePath || it->path() == target);
    }
    std::uint64_t bytes = 0;
    for (fs::recursive_directory_iterator it(target), end; it != end; ++it) {
        ++entries;
        Require(!fs::is_symlink(it->symlink_status()));
        if (fs::is_regular_file(it->symlink_status())) bytes += fs::file_size(it->path());
    }
    Require(entries <= kMaxEntries);
    Require(bytes <= kMaxBytes);
    fs::remove_all(run);
}

void Unpack(zvZip::detail::Filter filter, const std::uint8_t* data, std::size_t size) {
    try {
        const auto out = zvZip::detail::ApplyFilterToData(
            filter, reinterpret_cast<const char*>(data), size, "fuzz", __LINE__, kMaxBytes);
        Require(out.size() <= kMaxBytes);
    } catch (const w32_exception&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Extract(data, size);
    Unpack(zvZip::detail::Filter::GzipDecompressor, data, size);
    Unpack(zvZip::detail::Filter::ZlibDecompressor, data, size);
    return 0;
}
