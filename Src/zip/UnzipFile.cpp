#include "zip/UnzipFile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <cstring>
#include <ctime>
#include <streambuf>

#include "core/errors/exceptions.h"
#include "core/host/PendingFile.h"
#include "core/host/UniqueFd.h"
#include "core/logging/logsite.h"
#include "zip/Compression.h"
#include "zip/Limits.h"
#include "zip/internal/EntryTarget.h"
#include "zip/internal/Extract.h"
#include "zip/internal/MinizipIo.h"
#include "zip/internal/PathText.h"

namespace zvZip {

namespace {

namespace fs = boost::filesystem;

// Entries are copied through one buffer of this size.
constexpr unsigned kReadBufferBytes = 4096;
// Entry names are read into a buffer of this size.
constexpr uLong kMaxNameBytes = 4096;

constexpr DWORD kResultNotOpen = 77;
constexpr DWORD kCodeNotFound = 2;
constexpr DWORD kCodeNoFirstEntry = 6;

DWORD ToResult(std::int64_t code) {
    return static_cast<DWORD>(code);
}

int unzip_close(unzFile handle) {
    if (handle == nullptr) return 0;
    const int result = unzClose(handle);
    if (result != 0) YW_LOG_ERROR << "error while closing UnZip handler rc [" << result << "]";
    return result;
}

// Closes the archive's current entry when the copy ends, however it ends.
class CurrentEntryCloser {
public:
    explicit CurrentEntryCloser(unzFile handle) : m_handle(handle) {}
    ~CurrentEntryCloser() {
        if (m_handle != nullptr) unzCloseCurrentFile(m_handle);
    }
    CurrentEntryCloser(const CurrentEntryCloser&) = delete;
    CurrentEntryCloser& operator=(const CurrentEntryCloser&) = delete;

    int Close() {
        const int result = unzCloseCurrentFile(m_handle);
        m_handle = nullptr;
        return result;
    }

private:
    unzFile m_handle;
};

// The bytes still allowed for the files of one extraction.
struct ByteBudget_t {
    std::uint64_t remaining = 0;
    bool exceeded = false;
};

// An output stream buffer that writes straight into a pending file and
// refuses (the stream turns bad) a write that fails or would pass the
// budget; nothing of such a write reaches the file.
class PendingFileBuffer : public std::streambuf {
public:
    PendingFileBuffer(ywCore::PendingFile& file, ByteBudget_t* budget)
        : m_file(file), m_budget(budget) {}

    const utf_string& error() const { return m_error; }
    // The system error number of the write that failed; 0 when none did.
    int code() const { return m_code; }

protected:
    std::streamsize xsputn(const char* data, std::streamsize size) override {
        if (size <= 0) return 0;
        const auto bytes = static_cast<std::uint64_t>(size);
        if (m_budget != nullptr) {
            if (bytes > m_budget->remaining) {
                m_budget->exceeded = true;
                return 0;
            }
            m_budget->remaining -= bytes;
        }
        const DWORD written = m_file.Write(data, static_cast<std::size_t>(size), m_error);
        if (written != 0) {
            m_code = static_cast<int>(written);
            return 0;
        }
        return size;
    }
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        const char byte = traits_type::to_char_type(c);
        return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
    }

private:
    ywCore::PendingFile& m_file;
    ByteBudget_t* m_budget;
    utf_string m_error;
    int m_code = 0;
};

// Notes the system's refusal of a write for the file at `path`. Errors that
// an entry's name causes (a folder or a link in its place, a name too long)
// are the archive's, not the machine's, and are not noted.
void NoteRefusedWrite(ExtractFailure* failure, DWORD code, const utf_string& path) {
    if (failure == nullptr || code == 0) return;
    const int error = static_cast<int>(code);
    if (error == EISDIR || error == ENOTDIR || error == EEXIST || error == ELOOP ||
        error == ENAMETOOLONG) {
        return;
    }
    failure->error = error;
    failure->folder = fs::path(path).parent_path().string();
}

// Writes the archive's current entry as the entry `name` of the open folder:
// into a temporary file there, dated now and renamed over `name` only when
// the entry was read whole and sound. A write that the system refuses is
// noted in `failure` when one is given.
DWORD ExtractEntryAt(UnzipFile& archive, int folder, const utf_string& name, const utf_string& path,
                     ZipEntry& entry, ByteBudget_t* budget, ExtractFailure* failure) {
    ywCore::PendingFile file;
    utf_string error;
    const DWORD created = file.CreateAt(folder, name, path, 0666, error);
    if (created != 0) {
        YW_LOG_WARN << "ostream isn't good, closing it.";
        YW_LOG_DEBUG << error;
        NoteRefusedWrite(failure, created, path);
        return ToResult(-1);
    }
    PendingFileBuffer buffer(file, budget);
    std::ostream output(&buffer);
    const DWORD result = archive.ExtractToStream(output, entry);
    if (result != 0) {
        if (!buffer.error().empty()) YW_LOG_WARN << buffer.error();
        NoteRefusedWrite(failure, static_cast<DWORD>(buffer.code()), path);
        return result;
    }

    // Dated by its extraction, not by the date the archive stores.
    struct stat status {};
    if (::fstat(file.fd(), &status) != 0) {
        throw w32_exception("cannot read the modification time of [" + path + "]",
                            static_cast<DWORD>(errno));
    }
    const std::time_t now = std::time(nullptr);
    if (now < status.st_mtime) YW_LOG_WARN << "updating modification date to the past";
    const struct timespec times[2] = {{0, UTIME_OMIT}, {now, 0}};
    if (::futimens(file.fd(), times) != 0) {
        YW_LOG_WARN << "error while executing [" << std::strerror(errno) << "]";
    }
    const DWORD committed = file.Commit(false, error);
    if (committed != 0) {
        YW_LOG_WARN << "failed to replace [" << path << "], error [" << error << "]";
        NoteRefusedWrite(failure, committed, path);
        return ToResult(-1);
    }
    return 0;
}

// Whether the file is one end-of-central-directory record (its comment
// included) that counts no entries, as an archive without entries is
// written. minizip's search takes a record at the file's first byte for no
// record at all, so it cannot open such a file; anything else is left to
// minizip.
bool IsRecordWithoutEntries(const utf_string& path) {
    constexpr std::size_t kRecordBytes = 22;
    const ywCore::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat status {};
    if (!file || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_size < static_cast<off_t>(kRecordBytes) ||
        status.st_size > static_cast<off_t>(kRecordBytes + 0xffff)) {
        return false;
    }
    unsigned char record[kRecordBytes] = {};
    if (::pread(file.get(), record, kRecordBytes, 0) != static_cast<ssize_t>(kRecordBytes)) {
        return false;
    }
    static const unsigned char kSignature[] = {'P', 'K', 5, 6};
    if (std::memcmp(record, kSignature, sizeof kSignature) != 0) return false;
    // Disk numbers, entry counts, directory size and offset: all zero.
    for (std::size_t i = 4; i < 20; ++i) {
        if (record[i] != 0) return false;
    }
    const std::size_t commentBytes = record[20] | (record[21] << 8);
    return static_cast<std::uint64_t>(status.st_size) == kRecordBytes + commentBytes;
}

// An open archive without entries: no handle (the bare record), or one that
// minizip opened with an entry count of zero.
bool HasNoEntries(const UnzipFile& archive) {
    if (!archive.IsOpen()) return false;
    if (archive.GetHandle() == nullptr) return true;
    unz_global_info64 info{};
    return unzGetGlobalInfo64(archive.GetHandle(), &info) == UNZ_OK && info.number_entry == 0;
}

std::int64_t Broken(const utf_string& path) {
    YW_LOG_WARN << "failed to extract [" << path << "]. Zip is broken.";
    return -1;
}

std::int64_t TooMany(std::uint64_t maxEntries, const utf_string& path) {
    YW_LOG_WARN << "the archive makes more than [" << maxEntries << "] files and folders";
    return Broken(path);
}

// The text of a folder that cannot be created, as ExtractToFile reports it.
[[noreturn]] void RaiseCannotCreate(const char* caller, const utf_string& folder,
                                    const utf_string& message) {
    const utf_string text =
        utf_string(caller) + "failed to create [" + folder + "], error [" + message + "]";
    YW_LOG_ERROR << text;
    throw w32_exception(text, kCodeNotFound);
}

}  // namespace

std::shared_ptr<ZipEntry> ZipEntry::GetZipEntry(unzFile handle) {
    unz_file_info64 info{};
    char name[kMaxNameBytes + 1] = {};
    const int result =
        unzGetCurrentFileInfo64(handle, &info, name, kMaxNameBytes, nullptr, 0, nullptr, 0);
    if (result != UNZ_OK) {
        YW_LOG_ERROR << "unzGetCurrentFileInfo64() failed, rc [" << result << "]";
        return std::shared_ptr<ZipEntry>();
    }
    auto entry = std::make_shared<ZipEntry>();
    entry->name = name;
    entry->compressedSize = info.compressed_size;
    entry->uncompressedSize = info.uncompressed_size;
    entry->dosDate = info.dosDate;
    entry->dateTime = info.tmu_date;
    entry->handle = handle;
    return entry;
}

ZipFileIterator::ZipFileIterator(UnzipFile& archive) : m_entry(std::make_shared<ZipEntry>()) {
    m_entry->handle = archive.GetHandle();
    if (m_entry->handle == nullptr || unzGoToFirstFile(m_entry->handle) != UNZ_OK) {
        throw w32_exception("ZipFileIterator() - unzGoToFirstFile() failed", kCodeNoFirstEntry);
    }
    m_entry = ZipEntry::GetZipEntry(m_entry->handle);
}

ZipFileIterator& ZipFileIterator::operator++() {
    if (m_entry && !m_entry->name.empty() && m_entry->handle != nullptr) {
        const int moved = unzGoToNextFile(m_entry->handle);
        if (moved == UNZ_OK) {
            m_entry = ZipEntry::GetZipEntry(m_entry->handle);
            return *this;
        }
        if (moved != UNZ_END_OF_LIST_OF_FILE) m_stepError = moved;
    }
    m_entry.reset();
    return *this;
}

UnzipFile::UnzipFile() {
    YW_LOG_VERBOSE << "called";
}

UnzipFile::~UnzipFile() {
    UnzipFile::Close();
}

DWORD UnzipFile::Open(const utf_string& path) {
    YW_LOG_VERBOSE << "called, zip file [" << path << "]";
    zlib_filefunc64_def functions = detail::CloseOnExecFileFunctions();
    // Replacing the owner closes an archive opened before.
    m_owner = std::shared_ptr<void>(unzOpen2_64(path.c_str(), &functions),
                                    [](void* handle) { unzip_close(handle); });
    m_handle = m_owner.get();
    m_withoutEntries = m_handle == nullptr && IsRecordWithoutEntries(path);
    if (!IsOpen()) YW_LOG_ERROR << "failed to open file [" << path << "]";
    return IsOpen() ? 0 : kResultNotOpen;
}

DWORD UnzipFile::Close() {
    std::shared_ptr<void> owner = std::move(m_owner);
    m_owner.reset();
    m_handle = nullptr;
    m_withoutEntries = false;
    owner.reset();
    YW_LOG_VERBOSE << "closed";
    return 0;
}

DWORD UnzipFile::ExtractToStream(std::ostream& output, ZipEntry& entry) {
    const int opened = unzOpenCurrentFile(entry.handle);
    if (opened != UNZ_OK) {
        const utf_string text = utf_string(__PRETTY_FUNCTION__) +
                                " - unzOpenCurrentFilePassword() failed, rc [" +
                                std::to_string(opened) + "]";
        YW_LOG_ERROR << text;
        throw w32_exception(text, kResultNotOpen);
    }
    CurrentEntryCloser current(entry.handle);
    std::vector<char> buffer(kReadBufferBytes);
    std::int64_t outcome = 0;
    for (;;) {
        const int read = unzReadCurrentFile(entry.handle, buffer.data(), kReadBufferBytes);
        if (read == 0) break;
        if (read < 0) {
            YW_LOG_WARN << "unzReadCurrentFile() returned [" << read << "]";
            outcome = read;
            break;
        }
        output.write(buffer.data(), read);
        if (!output.good()) {
            YW_LOG_WARN << "stream is not good";
            outcome = -1;
            break;
        }
    }
    output.flush();
    // Closing checks the CRC of an entry that was read whole.
    const int closed = current.Close();
    if (closed != UNZ_OK) YW_LOG_WARN << "unzCloseCurrentFile() returned [" << closed << "]";
    return ToResult(outcome != 0 ? outcome : closed);
}

DWORD UnzipFile::ExtractToFile(const utf_string& path, ZipEntry& entry) {
    YW_LOG_VERBOSE << "file [" << path << "]";
    const fs::path target(path);
    const utf_string folder = target.parent_path().string();
    boost::system::error_code error;
    if (!folder.empty() && !fs::exists(folder, error)) {
        fs::create_directories(folder, error);
        if (error) RaiseCannotCreate(__PRETTY_FUNCTION__, folder, error.message());
    }
    ywCore::UniqueFd opened(
        ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!opened) {
        YW_LOG_WARN << "ostream isn't good, closing it.";
        return ToResult(-1);
    }
    return ExtractEntryAt(*this, opened.get(), target.filename().string(), path, entry, nullptr,
                          nullptr);
}

std::int64_t UnzipFile::ExtractToDirectory(const utf_string& directory) {
    m_extractFailure = ExtractFailure();
    return detail::ExtractToDirectory(*this, directory, kMaxExtractEntries, kMaxExtractBytes,
                                      &m_extractFailure);
}

std::vector<ZipEntry> UnzipFile::GetEntries() {
    std::vector<ZipEntry> entries;
    for (ZipFileIterator it(*this), end; it != end; ++it) entries.push_back(*it);
    return entries;
}

namespace detail {

std::int64_t ExtractToDirectory(UnzipFile& archive, const utf_string& directory,
                                std::uint64_t maxEntries, std::uint64_t maxBytes,
                                ExtractFailure* failure) {
    YW_LOG_VERBOSE << "directory [" << directory << "]";
    // There is no first entry for the iterator to reach.
    if (HasNoEntries(archive)) {
        YW_LOG_VERBOSE << "directory [" << directory << "], extracted [0]";
        return 0;
    }
    ZipFileIterator it(archive);
    const ZipFileIterator end;

    // The folder itself is the caller's; what lies below it comes from the
    // archive and is reached without following links.
    const utf_string base = directory.empty() ? utf_string(".") : directory;
    ywCore::UniqueFd folder(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder && errno == ENOENT) {
        boost::system::error_code error;
        fs::create_directories(base, error);
        if (error) RaiseCannotCreate(__PRETTY_FUNCTION__, base, error.message());
        folder.reset(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    if (!folder) RaiseCannotCreate(__PRETTY_FUNCTION__, base, std::strerror(errno));

    std::int64_t count = 0;
    // The entry bound counts what the archive makes: every file, every
    // folder created on the way (one entry name can ask for thousands), and
    // an entry that makes nothing new still counts once.
    std::uint64_t used = 0;
    ByteBudget_t budget;
    budget.remaining = maxBytes;
    for (; it != end; ++it) {
        ZipEntry& entry = *it;
        const utf_string target = JoinPath(directory, entry.name);
        if (used >= maxEntries) return TooMany(maxEntries, target);
        EntryName_t name;
        if (!ParseEntryName(entry.name, name)) return Broken(target);

        const std::size_t folders =
            name.isDirectory ? name.components.size() : name.components.size() - 1;
        // A folder entry is its own last folder; a file keeps one for itself.
        const std::uint64_t offered = maxEntries - used - (name.isDirectory ? 0 : 1);
        std::uint64_t allowance = offered;
        ywCore::UniqueFd parent;
        int error = 0;
        const FolderWalk walk =
            OpenFolderBelow(folder.get(), name.components, folders, allowance, parent, error);
        used += offered - allowance;
        if (walk == FolderWalk::LimitReached) return TooMany(maxEntries, target);
        if (walk == FolderWalk::SymbolicLink) return Broken(target);
        if (name.isDirectory) {
            if (walk == FolderWalk::Failed) {
                YW_LOG_WARN << "failed to create directory [" << target << "], error ["
                            << std::strerror(error) << "]";
            }
            if (offered == allowance) ++used;
            continue;
        }
        ++used;
        if (walk == FolderWalk::Failed) {
            RaiseCannotCreate(__PRETTY_FUNCTION__, fs::path(target).parent_path().string(),
                              std::strerror(error));
        }
        const utf_string& leaf = name.components.back();
        if (IsSymbolicLinkAt(parent.get(), leaf)) return Broken(target);

        YW_LOG_VERBOSE << "file [" << target << "]";
        if (ExtractEntryAt(archive, parent.get(), leaf, target, entry, &budget, failure) != 0) {
            if (budget.exceeded) YW_LOG_WARN << LimitExceededText(maxBytes);
            return Broken(target);
        }
        ++count;
    }
    // A step that failed is a damaged central directory, not its end: the
    // entries after it were never reached.
    if (it.StepError() != UNZ_OK) {
        YW_LOG_WARN << "unzGoToNextFile() returned [" << it.StepError() << "]";
        return Broken(directory);
    }
    YW_LOG_VERBOSE << "directory [" << directory << "], extracted [" << count << "]";
    return count;
}

}  // namespace detail

}  // namespace zvZip
