#pragma once
// Reading ZIP archives (zip64 included, no encrypted entries): the entries in
// archive order, and extracting one into a stream or a file, or all of them
// into a folder.
//
// The archive keeps one current entry. Building an iterator moves it to the
// first entry, moving the iterator moves it on, and extracting reads the
// current entry whatever entry record it is given; records and iterators are
// only meaningful while the archive stays open and positioned.
//
// Results (DWORD; a negative minizip code keeps its value, so -1 has all bits
// set): 0 success; 77 the archive cannot be opened; -1 the output failed; a
// negative minizip code from reading or closing the entry (a CRC mismatch
// among them). Thrown as w32_exception: 77 an entry that cannot be opened, 2
// a folder that cannot be created, 6 an archive whose first entry cannot be
// reached.
#include <minizip/unzip.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <vector>

#include "core/base/types.h"

namespace zvZip {

class UnzipFile;

// A write that the system refused during an extraction: its error number
// (0 when there was none) and the folder it wrote into.
struct ExtractFailure {
    int error = 0;
    utf_string folder;
};

// One entry of an open archive: the archive's current entry when it was made.
struct ZipEntry {
    // As stored, cut at 4096 bytes; a name ending in "/" is a folder.
    utf_string name;
    std::uint64_t compressedSize = 0;
    std::uint64_t uncompressedSize = 0;
    // The last modification in DOS form, and the same split into fields.
    std::uint64_t dosDate = 0;
    tm_unz dateTime{};
    // The archive the entry belongs to; not owned.
    unzFile handle = nullptr;

    // The archive's current entry, or an empty pointer when it cannot be read.
    static std::shared_ptr<ZipEntry> GetZipEntry(unzFile handle);
};

class UnzipFile {
public:
    UnzipFile();
    virtual ~UnzipFile();

    UnzipFile(const UnzipFile&) = delete;
    UnzipFile& operator=(const UnzipFile&) = delete;

    // Replaces an open archive; 0 when an archive is open afterwards, else 77.
    // An archive without entries opens too, though it has no handle.
    DWORD Open(const utf_string& path);
    // Returns 0.
    virtual DWORD Close();
    virtual unzFile GetHandle() const { return m_handle; }
    bool IsOpen() const { return GetHandle() != nullptr || m_withoutEntries; }

    // Writes the current entry's bytes to the stream.
    DWORD ExtractToStream(std::ostream& output, ZipEntry& entry);
    // Writes the current entry to the file, creating its folder when
    // missing. The bytes go to a temporary file in that folder that is
    // renamed over the path only when the entry was read whole and sound: a
    // failure leaves an existing file as it was, and a symbolic link at the
    // path is replaced, never followed. The file is dated now.
    DWORD ExtractToFile(const utf_string& path, ZipEntry& entry);
    // Extracts every entry below the folder; returns the number of files
    // written, 0 for an archive without entries, or -1 (logged "failed to
    // extract [" + path + "]. Zip is broken.") for an entry that fails or is
    // refused, for an archive past the bounds of Limits.h, and for a list of
    // entries that cannot be read to its end (the path is then the folder's).
    // Refused: names that are absolute, have a ".." component or hold a
    // control character, and targets whose existing components below the
    // folder include a symbolic link.
    std::int64_t ExtractToDirectory(const utf_string& directory);
    // Why the last ExtractToDirectory failed when the system refused a
    // write (a full disk, say) rather than the archive being at fault.
    const ExtractFailure& LastExtractFailure() const { return m_extractFailure; }
    // A copy of every entry record, in archive order.
    std::vector<ZipEntry> GetEntries();

private:
    unzFile m_handle = nullptr;
    // Open, but with no handle: the archive is an end-of-central-directory
    // record alone, which minizip does not open.
    bool m_withoutEntries = false;
    // Its release closes the archive.
    std::shared_ptr<void> m_owner;
    ExtractFailure m_extractFailure;
};

// Walks the entries of an open archive in order; a default-built iterator is
// the end.
class ZipFileIterator {
public:
    ZipFileIterator() = default;
    // Moves the archive to its first entry; throws w32_exception 6 when there
    // is none to reach (no archive open, no entries, a damaged directory).
    explicit ZipFileIterator(UnzipFile& archive);

    ZipEntry& operator*() const { return *m_entry; }
    ZipEntry* operator->() const { return m_entry.get(); }
    std::shared_ptr<ZipEntry> entry() const { return m_entry; }
    ZipFileIterator& operator++();
    // The minizip code of a step to the next entry that failed for another
    // reason than the end of the list (a damaged central directory), which
    // also ends the walk; UNZ_OK otherwise.
    int StepError() const { return m_stepError; }

    bool AtEnd() const { return !m_entry || m_entry->handle == nullptr; }
    bool operator==(const ZipFileIterator& other) const {
        return AtEnd() ? other.AtEnd() : m_entry == other.m_entry;
    }
    bool operator!=(const ZipFileIterator& other) const { return !(*this == other); }

private:
    std::shared_ptr<ZipEntry> m_entry;
    int m_stepError = UNZ_OK;
};

}  // namespace zvZip
