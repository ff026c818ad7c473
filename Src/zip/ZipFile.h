#pragma once
// Writing ZIP archives: a new archive or entries appended to an existing one,
// from a stream, a byte buffer, a file, or the files of a folder tree.
//
// Entries that derive their name from a path get it from three settings that
// may change between adds and outlive the archive: a path prefix put in
// front of the name, a keep-path flag (the name is the path without its
// leading "/"), and an append-from folder to which names are made relative
// (AddDirectory sets it to the folder it adds). A name that is UTF-8 beyond
// ASCII is marked as UTF-8 (flag bit 11, and an Info-ZIP Unicode path extra
// field) so that other readers do not take it for code page 437.
//
// Results (DWORD; a negative minizip code keeps its value, so -1 has all bits
// set): 0 success; 2 the file or folder to add is missing or of another
// kind; 19 neither a folder nor a regular file; 77 no archive open, or the
// file to add cannot be opened; -1 the entry could not be started or its
// input failed; other values are minizip's results passed on.
#include <minizip/zip.h>
#include <sys/types.h>

#include <boost/filesystem/path.hpp>
#include <cstdint>
#include <istream>
#include <memory>

#include "core/base/types.h"
#include "zip/Compression.h"

namespace zvZip {

enum CompressOptions : std::uint32_t {
    // Open replaces an existing file with a new, empty archive; without it
    // an existing archive is appended to.
    Overwrite = 1,
    // The default: appending is what Open does without Overwrite.
    Append = 2,
    // Entries deflated at level 1.
    BestSpeed = 8,
    // Entries deflated at level 9, unless BestSpeed is also given. With
    // neither, entries are stored without compression.
    BestCompression = 0x10,
};

inline CompressOptions operator|(CompressOptions a, CompressOptions b) {
    return static_cast<CompressOptions>(static_cast<std::uint32_t>(a) |
                                        static_cast<std::uint32_t>(b));
}

class ZipFile {
public:
    explicit ZipFile(CompressOptions options);
    virtual ~ZipFile();

    ZipFile(const ZipFile&) = delete;
    ZipFile& operator=(const ZipFile&) = delete;

    // Closes an open archive first; 0 when an archive is open afterwards,
    // else 77 (an existing file that is no archive, without Overwrite).
    DWORD Open(const utf_string& path);
    // Writes the central directory and closes; returns the result of the
    // most recent close (0 when nothing was open).
    DWORD Close();

    // One entry holding the rest of the stream from its start. A stream of
    // 4294967295 bytes or more gets a zip64 entry.
    DWORD AddDataFromStream(std::istream& input, const utf_string& nameInZip, zip_fileinfo info);
    DWORD AddDataFromBuffer(const ByteVector_t& data, const utf_string& nameInZip);
    // One entry for the file, dated by its modification time. A name given
    // here is used as it is; an empty one is derived (GetNameInZip).
    DWORD AddFile(const utf_string& path, const utf_string& nameInZip = utf_string());
    // The regular files of the folder (and of its tree when recursive) whose
    // file names match the filter (a whole-name Perl regular expression).
    // The archive itself is left out when it lies in the folder.
    DWORD AddDirectory(const utf_string& directory, const utf_string& filter, bool recursive);
    // A folder with all its tree, or one file.
    DWORD AppendFileOrDir(const utf_string& path);

    // The name an entry for the path gets.
    utf_string GetNameInZip(const utf_string& path) const;

    void SetPathPrefix(const utf_string& prefix) { m_pathPrefix = prefix; }
    utf_string PathPrefix() const { return m_pathPrefix; }
    void SetKeepPath(bool keepPath) { m_keepPath = keepPath; }
    bool KeepPath() const { return m_keepPath; }
    void SetAppendFromDir(const utf_string& directory) { m_appendFromDir = directory; }
    utf_string AppendFromDir() const { return m_appendFromDir; }

    zipFile GetHandle() const { return m_handle.get(); }
    bool IsOpen() const { return GetHandle() != nullptr; }

private:
    DWORD AddFileImpl(const utf_string& path, const utf_string& nameInZip);
    DWORD AddDirectoryImpl(const utf_string& directory, const utf_string& filter, bool recursive);
    DWORD AppendFileOrDirImpl(const boost::filesystem::path& path);
    // One file met by a directory walk; failures show only in the log.
    void AddWalkedFile(const utf_string& path);
    bool IsTheArchive(const utf_string& path) const;

    CompressOptions m_options;
    // Released (and the archive closed) by Close; the release stores the
    // result of closing in m_status.
    std::shared_ptr<void> m_handle;
    std::int32_t m_status = 0;
    std::int32_t m_level = 0;
    utf_string m_pathPrefix;
    bool m_keepPath = false;
    utf_string m_appendFromDir;
    // The open archive's file, so that a walk of its own folder leaves it out.
    bool m_archiveKnown = false;
    dev_t m_archiveDevice = 0;
    ino_t m_archiveInode = 0;
};

}  // namespace zvZip
