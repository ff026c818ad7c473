#include "zip/ZipFile.h"

#include <sys/stat.h>
#include <time.h>
#include <zlib.h>

#include <boost/filesystem/operations.hpp>
#include <boost/iostreams/device/array.hpp>
#include <boost/iostreams/stream.hpp>
#include <boost/locale/utf.hpp>
#include <boost/regex.hpp>
#include <ctime>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/errors/ExceptionGuard.h"
#include "core/host/InputFile.h"
#include "core/logging/logsite.h"
#include "zip/internal/MinizipIo.h"
#include "zip/internal/PathText.h"

namespace zvZip {

namespace {

namespace fs = boost::filesystem;

// Entries are copied through one buffer of this size.
constexpr std::size_t kCopyBufferBytes = 16384;
// A stream longer than this needs a zip64 entry.
constexpr std::uint64_t kLargestPlainEntry = 0xFFFFFFFEULL;

// General-purpose flag bit 11: the entry's name is UTF-8.
constexpr uLong kFlagUtf8Name = 0x800;
// The header id of the Info-ZIP Unicode path extra field.
constexpr std::uint32_t kExtraUnicodePath = 0x7075;
// "Version made by" as minizip writes it by default.
constexpr uLong kVersionMadeBy = 0;

constexpr DWORD kResultNotFound = 2;
constexpr DWORD kResultNoSuchKind = 19;
constexpr DWORD kZipResultNotOpen = 77;

DWORD ToZipResult(std::int64_t code) {
    return static_cast<DWORD>(code);
}

int zip_close(zipFile handle) {
    if (handle == nullptr) return 0;
    const int result = zipClose(handle, nullptr);
    if (result != 0) YW_LOG_ERROR << "error while closing Zip handler rc [" << result << "]";
    return result;
}

// Whether the name is valid UTF-8 (no overlong forms, no surrogates) with at
// least one character beyond ASCII.
bool IsUtf8BeyondAscii(const utf_string& name) {
    using Utf8 = boost::locale::utf::utf_traits<char>;
    bool beyondAscii = false;
    for (auto it = name.begin(); it != name.end();) {
        const boost::locale::utf::code_point c = Utf8::decode(it, name.end());
        if (c == boost::locale::utf::illegal || c == boost::locale::utf::incomplete) return false;
        if (c > 0x7F) beyondAscii = true;
    }
    return beyondAscii;
}

// The Info-ZIP Unicode path extra field (0x7075): version 1, the CRC-32 of
// the name as the header holds it, and the name in UTF-8. Empty for a name
// too long for an extra field.
std::string UnicodePathField(const utf_string& name) {
    constexpr std::size_t kFixedBytes = 1 + 4;
    if (name.size() > 0xFFFF - kFixedBytes) return std::string();
    std::string field;
    auto put = [&field](std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) field.push_back(static_cast<char>(value >> (8 * i)));
    };
    put(kExtraUnicodePath, 2);
    put(static_cast<std::uint32_t>(kFixedBytes + name.size()), 2);
    put(1, 1);
    put(static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(name.data()), static_cast<uInt>(name.size()))),
        4);
    field += name;
    return field;
}

bool CanRead(const utf_string& path) {
    ywCore::InputFile input(path);
    return input.is_open();
}

// The file's modification time in local time, as the entry's date.
zip_fileinfo FileEntryInfo(const utf_string& path) {
    const std::time_t modified = fs::last_write_time(path);
    if (modified < 0) throw std::out_of_range("Cannot convert dates prior to Jan 1, 1970");
    std::tm local{};
    if (::localtime_r(&modified, &local) == nullptr) {
        throw std::out_of_range("cannot convert the modification time of [" + path + "]");
    }
    zip_fileinfo info{};
    info.tmz_date.tm_sec = static_cast<uInt>(local.tm_sec);
    info.tmz_date.tm_min = static_cast<uInt>(local.tm_min);
    info.tmz_date.tm_hour = static_cast<uInt>(local.tm_hour);
    info.tmz_date.tm_mday = static_cast<uInt>(local.tm_mday);
    info.tmz_date.tm_mon = static_cast<uInt>(local.tm_mon);
    info.tmz_date.tm_year = static_cast<uInt>(local.tm_year + 1900);
    return info;
}

using FileCallback_t = std::function<void(const utf_string& path)>;

// Calls back for every regular file of the folder whose file name matches
// the filter as a whole. The iterator kind decides between one level and the
// whole tree (links to folders are not descended into). The filter is
// compiled when the first regular file is met, so an invalid one throws
// only then.
template <class Iterator>
void DirectoryIterate(const utf_string& directory, const utf_string& filter,
                      const FileCallback_t& callback) {
    boost::system::error_code error;
    Iterator it(directory, error);
    const Iterator end;
    if (error) return;
    std::unique_ptr<boost::regex> pattern;
    for (;;) {
        if (error) {
            YW_LOG_WARN << "Iterating error [" << error.message() << "]. Skipped entry.";
            error.clear();
        }
        if (it == end) break;
        const utf_string path = it->path().string();
        boost::system::error_code statusError;
        const fs::file_status status = fs::status(it->path(), statusError);
        if (statusError || !fs::is_regular_file(status)) {
            YW_LOG_WARN << "[" << path << "] is not regular file";
        } else {
            if (!pattern) pattern = std::make_unique<boost::regex>(filter, boost::regex::perl);
            if (boost::regex_match(it->path().filename().string(), *pattern)) {
                YW_LOG_VERBOSE << "processing [" << path << "]";
                callback(path);
            } else {
                YW_LOG_WARN << "[" << path << "] : doesn't match pattern [" << filter << "]";
            }
        }
        it.increment(error);
    }
}

}  // namespace

ZipFile::ZipFile(CompressOptions options) : m_options(options) {
    YW_LOG_VERBOSE << "called with options [" << static_cast<std::uint32_t>(m_options) << "]";
    if (m_options & BestSpeed) {
        m_level = 1;
    } else if (m_options & BestCompression) {
        m_level = 9;
    }
    YW_LOG_VERBOSE << "using compression level [" << m_level << "]";
}

ZipFile::~ZipFile() {
    Close();
}

DWORD ZipFile::Open(const utf_string& path) {
    Close();
    boost::system::error_code error;
    const fs::file_status status = fs::status(path, error);
    int mode = APPEND_STATUS_CREATE;
    if (error || !fs::exists(status)) {
        YW_LOG_INFO << "creating new file [" << path << "]";
    } else if (m_options & Overwrite) {
        YW_LOG_INFO << "overwriting file [" << path << "]";
    } else {
        YW_LOG_INFO << "appending file [" << path << "]";
        mode = APPEND_STATUS_ADDINZIP;
    }
    zlib_filefunc64_def functions = detail::CloseOnExecFileFunctions();
    m_handle = std::shared_ptr<void>(zipOpen2_64(path.c_str(), mode, nullptr, &functions),
                                     [this](void* handle) { m_status = zip_close(handle); });
    m_status = 0;
    const bool open = IsOpen();
    struct stat archive {};
    m_archiveKnown = open && ::stat(path.c_str(), &archive) == 0;
    m_archiveDevice = archive.st_dev;
    m_archiveInode = archive.st_ino;
    YW_LOG_VERBOSE << "opening mode [" << mode << "], status [" << (open ? "true" : "false") << "]";
    return open ? 0 : kZipResultNotOpen;
}

DWORD ZipFile::Close() {
    std::shared_ptr<void> owner = std::move(m_handle);
    m_handle.reset();
    owner.reset();
    m_archiveKnown = false;
    YW_LOG_INFO << "closed, rc [" << m_status << "]";
    return ToZipResult(m_status);
}

utf_string ZipFile::GetNameInZip(const utf_string& path) const {
    boost::system::error_code error;
    const fs::file_status status = fs::status(path, error);
    utf_string name;
    if (error || !fs::exists(status)) {
        if (!m_pathPrefix.empty()) {
            name = detail::JoinPath(m_pathPrefix, path);
            YW_LOG_VERBOSE << "name in zip [" << name << "]";
        }
    } else {
        if (m_keepPath) {
            // Where the file lies shows in its name, so that like-named files
            // of different folders stay apart.
            const auto start = path.find_first_not_of('/');
            name = start == utf_string::npos ? utf_string() : path.substr(start);
            YW_LOG_VERBOSE << "name in zip [" << name << "]";
        } else if (!m_appendFromDir.empty()) {
            if (detail::TextBelowFolder(path, m_appendFromDir, name)) {
                YW_LOG_VERBOSE << "using AppendFromDir() : name in zip [" << name << "]";
            }
        } else {
            name = fs::path(path).filename().string();
            YW_LOG_VERBOSE << "using file-path : name in zip [" << name << "]";
        }
        if (!m_pathPrefix.empty()) {
            name = detail::JoinPath(m_pathPrefix, name);
            YW_LOG_VERBOSE << "added path prefix : name in zip [" << name << "]";
        }
    }
    YW_LOG_VERBOSE << "resulting name in zip [" << name << "]";
    return name;
}

DWORD ZipFile::AddDataFromStream(std::istream& input, const utf_string& nameInZip,
                                 zip_fileinfo info) {
    input.seekg(0, std::ios::end);
    const std::streamoff length = input.tellg();
    input.seekg(0, std::ios::beg);
    // A stream whose length cannot be told reads as the largest number.
    const int zip64 = static_cast<std::uint64_t>(length) > kLargestPlainEntry ? 1 : 0;

    const int method = m_level != 0 ? Z_DEFLATED : 0;
    // minizip's defaults, except for a name that is UTF-8 beyond ASCII:
    // readers take a name for code page 437 unless the language-encoding
    // flag says otherwise, and unzip takes it so for an entry made on this
    // "version made by" (0) even then, unless the name is repeated in a
    // Unicode path field. ASCII names are written as they always were.
    const bool utf8 = IsUtf8BeyondAscii(nameInZip);
    const std::string extra = utf8 ? UnicodePathField(nameInZip) : std::string();
    const auto extraSize = static_cast<uInt>(extra.size());
    if (zipOpenNewFileInZip4_64(GetHandle(), nameInZip.c_str(), &info,
                                extra.empty() ? nullptr : extra.data(), extraSize,
                                extra.empty() ? nullptr : extra.data(), extraSize, nullptr, method,
                                m_level, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr,
                                0, kVersionMadeBy, utf8 ? kFlagUtf8Name : 0, zip64) != ZIP_OK) {
        YW_LOG_ERROR << "[" << nameInZip << "] error adding content";
        return ToZipResult(-1);
    }

    input.seekg(0, std::ios::beg);
    std::vector<char> buffer(kCopyBufferBytes, 0);
    std::uint64_t total = 0;
    bool failed = false;
    std::int64_t outcome = 0;
    for (;;) {
        input.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const std::size_t read = static_cast<std::size_t>(input.gcount());
        total += read;
        if (read < buffer.size() && (input.bad() || !input.eof())) {
            YW_LOG_WARN << "[" << nameInZip << "], expected to read [" << kCopyBufferBytes
                        << "] bytes, but read [" << read << "] bytes.";
            failed = true;
        }
        if (read == 0) {
            outcome = failed ? -1 : 0;
            break;
        }
        const int written =
            zipWriteInFileInZip(GetHandle(), buffer.data(), static_cast<unsigned>(read));
        if (failed) {
            outcome = -1;
            break;
        }
        if (written != ZIP_OK) {
            outcome = written;
            break;
        }
    }
    YW_LOG_VERBOSE << "[" << nameInZip << "] processed total bytes [" << total << "], status ["
                   << outcome << "]";
    const int closed = zipCloseFileInZip(GetHandle());
    YW_LOG_VERBOSE << "[" << nameInZip << "], zipCloseFileInZip() status [" << closed << "]";
    return ToZipResult(outcome != 0 ? outcome : closed);
}

DWORD ZipFile::AddDataFromBuffer(const ByteVector_t& data, const utf_string& nameInZip) {
    namespace io = boost::iostreams;
    // An empty buffer may come without storage; the source needs some.
    static const char kNothing = 0;
    io::stream<io::array_source> input(
        data.empty() ? &kNothing : reinterpret_cast<const char*>(data.data()), data.size());
    return AddDataFromStream(input, nameInZip, zip_fileinfo{});
}

DWORD ZipFile::AddFile(const utf_string& path, const utf_string& nameInZip) {
    if (!IsOpen()) {
        YW_LOG_WARN << "Zip file not opened";
        return kZipResultNotOpen;
    }
    utf_string filePath = path;
    boost::system::error_code error;
    fs::file_status status = fs::status(filePath, error);
    if (error || !fs::exists(status)) {
        YW_LOG_VERBOSE << "file not found [" << filePath << "], error [" << error.message()
                       << "]. Trying full path...";
        filePath = detail::JoinPath(m_appendFromDir, path);
    }
    status = fs::status(filePath, error);
    if (error || !fs::exists(status) || !fs::is_regular_file(status)) {
        YW_LOG_WARN << "file not found [" << filePath << "], error [" << error.message() << "]";
        return kResultNotFound;
    }
    const DWORD result = AddFileImpl(filePath, nameInZip);
    YW_LOG_VERBOSE << "returning [" << result << "]";
    return result;
}

DWORD ZipFile::AddFileImpl(const utf_string& path, const utf_string& nameInZip) {
    if (!CanRead(path)) {
        YW_LOG_VERBOSE << "can't read [" << path << "], skiping.";
        return kZipResultNotOpen;
    }
    utf_string name = nameInZip;
    if (name.empty()) {
        name = GetNameInZip(path);
        if (name.empty()) {
            name = fs::path(path).filename().string();
            YW_LOG_WARN << "Name is Zip is empty. Updated to [" << name << "]";
        }
    }
    const zip_fileinfo info = FileEntryInfo(path);
    ywCore::InputFile input(path);
    DWORD result = kZipResultNotOpen;
    if (!input.is_open()) {
        YW_LOG_ERROR << "failed to oepn file [" << path << "]";
    } else {
        result = AddDataFromStream(input, name, info);
    }
    YW_LOG_VERBOSE << "returning [" << result << "]";
    return result;
}

DWORD ZipFile::AddDirectory(const utf_string& directory, const utf_string& filter, bool recursive) {
    if (!IsOpen()) {
        YW_LOG_WARN << "Zip file not opened";
        return kZipResultNotOpen;
    }
    utf_string folder = directory;
    boost::system::error_code error;
    if (!fs::is_directory(folder, error)) {
        YW_LOG_VERBOSE << "directory doesn't exist [" << folder << "], error [" << error.message()
                       << "]. Trying full path...";
        if (!m_appendFromDir.empty()) folder = detail::JoinPath(m_appendFromDir, folder);
    }
    if (!fs::is_directory(folder, error)) {
        YW_LOG_ERROR << "failed to proceed [" << directory << "], error [" << error.message()
                     << "]";
        return kResultNotFound;
    }
    m_appendFromDir = folder;
    const DWORD result = AddDirectoryImpl(folder, filter, recursive);
    YW_LOG_VERBOSE << "returning [" << result << "]";
    return result;
}

DWORD ZipFile::AddDirectoryImpl(const utf_string& directory, const utf_string& filter,
                                bool recursive) {
    se_exception_initializer guard;
    try {
        YW_LOG_VERBOSE << "iterating directory [" << directory << "]"
                       << (recursive ? " recursively" : " non-recursively")
                       << ", filtering regexp [" << filter << "]";
        const FileCallback_t callback = [this](const utf_string& path) { AddWalkedFile(path); };
        if (recursive) {
            DirectoryIterate<fs::recursive_directory_iterator>(directory, filter, callback);
        } else {
            DirectoryIterate<fs::directory_iterator>(directory, filter, callback);
        }
    }
    YW_GUARD_CATCH(guard)
    DWORD result = 0;
    if (guard.size() != 0) {
        YW_LOG_ERROR << "exception : " << guard.GetErrorText();
        result = guard.GetErrorCode(0);
    }
    YW_LOG_VERBOSE << "returning [" << result << "]";
    return result;
}

bool ZipFile::IsTheArchive(const utf_string& path) const {
    struct stat file {};
    return m_archiveKnown && ::stat(path.c_str(), &file) == 0 && file.st_dev == m_archiveDevice &&
           file.st_ino == m_archiveInode;
}

void ZipFile::AddWalkedFile(const utf_string& path) {
    // A half-written archive must never go into itself.
    if (IsTheArchive(path)) {
        YW_LOG_VERBOSE << "skipping the archive itself [" << path << "]";
        return;
    }
    if (!CanRead(path)) {
        YW_LOG_VERBOSE << "can't read [" << path << "], skiping.";
        return;
    }
    utf_string name = GetNameInZip(path);
    if (name.empty()) {
        name = fs::path(path).filename().string();
        YW_LOG_WARN << "Name is Zip is empty. Updated to [" << name << "]";
    }
    const zip_fileinfo info = FileEntryInfo(path);
    YW_LOG_VERBOSE << "processing [" << path << "] file, name in Zip [" << name << "]";
    ywCore::InputFile input(path);
    if (!input.is_open()) {
        YW_LOG_VERBOSE << "can't read [" << path << "], skiping.";
        return;
    }
    const DWORD result = AddDataFromStream(input, name, info);
    input.close();
    YW_LOG_VERBOSE << "status [" << result << "]";
}

DWORD ZipFile::AppendFileOrDir(const utf_string& path) {
    DWORD result = AppendFileOrDirImpl(path);
    if (result == kResultNoSuchKind) {
        if (!m_appendFromDir.empty()) {
            result = AppendFileOrDirImpl(detail::JoinPath(m_appendFromDir, path));
        } else {
            YW_LOG_ERROR << "unknown file or folder [" << path << "]";
        }
    }
    YW_LOG_VERBOSE << "returning [" << result << "]";
    return result;
}

DWORD ZipFile::AppendFileOrDirImpl(const boost::filesystem::path& path) {
    const utf_string text = path.string();
    boost::system::error_code error;
    DWORD result = kResultNoSuchKind;
    if (fs::is_directory(path, error)) {
        YW_LOG_VERBOSE << "processing as directory [" << text << "]";
        result = AddDirectory(text, ".*", true);
    } else {
        YW_LOG_VERBOSE << "can't process [" << text << "] as directory. Trying as regular file.";
        if (fs::is_regular_file(path, error)) {
            YW_LOG_VERBOSE << "processing as file [" << text << "]";
            result = AddFile(text, utf_string());
        } else {
            YW_LOG_VERBOSE << "can't process [" << text << "] as regular file.";
        }
    }
    YW_LOG_VERBOSE << "returning [" << result << "], error [" << error.message() << "]";
    return result;
}

}  // namespace zvZip
