#include "AsyncRpcCommon/data/FileData.h"

#include <cstdio>
#include <string>

#include "core/errors/ErrorText.h"
#include "core/errors/ExceptionGuard.h"
#include "core/errors/exceptions.h"
#include "core/host/directories.h"
#include "core/logging/logsite.h"
#include "core/settings/fileutils.h"

namespace ywAsyncRpcCommon {

namespace {

utf_string Hex(DWORD value) {
    char text[32];
    std::snprintf(text, sizeof text, "%lx", value);
    return text;
}

// Reads up to this count allocate the count at once; larger ones first ask
// for the length.
constexpr std::size_t kReadsWithoutSizeCheck = 1 << 20;

// The longest file name most file systems store (NAME_MAX), less the dot
// and the 36 characters of the UUID of a temporary name.
constexpr std::size_t kMaxTempLeafBytes = 255 - 1 - 36;

}  // namespace

CFileData::CFileData(const utf_char* name, DWORD mode, int option1, int option2)
    : DataExchangeBase(name) {
    Open(name ? name : "", mode, option1, option2);
}

CFileData::CFileData(const utf_string& name, DWORD mode, int option1, int option2)
    : DataExchangeBase(name) {
    Open(name, mode, option1, option2);
}

CFileData::CFileData(const utf_string& name, const CPropertyMap& properties, DWORD mode,
                     int option1, int option2)
    : DataExchangeBase(name, properties) {
    Open(name, mode, option1, option2);
}

CFileData::~CFileData() {
    se_exception_initializer guard;
    try {
        Close();
    }
    YW_GUARD_CATCH(guard)
}

void CFileData::Open(const utf_string& name, DWORD mode, int option1, int option2) {
    m_write = (mode & CreateNew) != 0;
    m_openedDeleteOnClose = (mode & DeleteOnClose) != 0;
    utf_string path = name;
    if (m_write && ((mode & KeepName) == 0 || path.empty())) path = MakeTempFilePath(path, mode);
    m_holder = std::make_shared<FileHolder_t>(path, m_openedDeleteOnClose);
    const DWORD result = m_stream.Open(path.c_str(), m_write, option1, option2);
    // A file that could not be opened as asked is not ours to delete: with
    // create it may be someone else's file that was already there.
    if (result != 0) m_holder->SetDeleteOnClose(false);
    Validate(result, "CFileData::Open() - Create");
}

void CFileData::ThrowPastEnd(const char* verb, position_t length, position_t pos) const {
    const utf_string text = utf_string(verb) +
                            " past the end of the data is not allowed, data size [" +
                            std::to_string(length) + "], position [" + std::to_string(pos) + "].";
    YW_LOG_INFO << text;
    throw w32_exception(text, ZV_EINVAL);
}

void CFileData::ReleaseHandle() {
    if (!m_write || !m_stream.IsOpen()) return;
    Validate(m_stream.Flush(), "CFileData::ReleaseHandle() - Flush");
    m_stream.Close();
    m_released = true;
}

void CFileData::Reacquire() {
    if (!m_released) return;
    Validate(m_stream.OpenExisting(GetHolderFileName().c_str()), "CFileData::Reacquire() - Open");
    m_released = false;
}

IDataExchange::position_t CFileData::Write(position_t pos, const BYTE* data, std::size_t n) {
    Reacquire();
    std::uint64_t current = 0;
    Validate(m_stream.GetPosition(current), "CFileData::Write() - GetPosition");
    if (pos != current) {
        const position_t length = Length();
        if (pos > length) ThrowPastEnd("writing", length, pos);
        Validate(m_stream.Seek(static_cast<std::int64_t>(pos), 1), "CFileData::Write() - Seek");
    }
    if (n != 0) {
        std::size_t written = 0;
        Validate(m_stream.Write(data, n, &written), "CFileData::Write() - Write");
        if (written != n) {
            const utf_string text = "write failed, data size [" + std::to_string(n) +
                                    "], position [" + std::to_string(pos) + "], written [" +
                                    std::to_string(written) + "].";
            YW_LOG_INFO << text;
            throw w32_exception(text, ZV_EIO);
        }
        pos += n;
    }
    SetPosition(pos);
    return pos;
}

IDataExchange::position_t CFileData::Read(position_t pos, std::size_t n, byte_vector_t& out) {
    Reacquire();
    std::uint64_t current = 0;
    Validate(m_stream.GetPosition(current), "CFileData::Read() - GetPosition");
    if (pos != current) {
        const position_t length = Length();
        if (pos > length) ThrowPastEnd("reading", length, pos);
        Validate(m_stream.Seek(static_cast<std::int64_t>(pos), 1), "CFileData::Read() - Seek");
    }
    // A large count is first cut to what the file holds, so that asking for
    // "everything" does not allocate far more than there is.
    std::size_t count = n;
    if (count > kReadsWithoutSizeCheck) {
        const position_t length = Length();
        const position_t left = length > pos ? length - pos : 0;
        if (left < count) count = static_cast<std::size_t>(left);
    }
    out.resize(count);
    if (count != 0) {
        std::size_t got = 0;
        Validate(m_stream.Read(out.data(), count, got), "CFileData::Read() - Read");
        if (got != count) {
            out.resize(got);
            const position_t length = Length();
            if (pos + got != length) {
                const utf_string text = "read failed, data size [" + std::to_string(n) +
                                        "], position [" + std::to_string(pos) + "], read [" +
                                        std::to_string(got) + "], file size [" +
                                        std::to_string(length) + "].";
                YW_LOG_INFO << text;
                throw w32_exception(text, ZV_EIO);
            }
        }
        pos += got;
    }
    SetPosition(pos);
    return pos;
}

bool CFileData::SetDeleteOnClose(bool deleteOnClose) {
    return m_holder->SetDeleteOnClose(deleteOnClose);
}

IFileHolder_ptr_t CFileData::GetAsFile(const utf_char* name) {
    if (m_write) Flush();
    const utf_string wanted = name ? name : "";
    const utf_string own = GetHolderFileName();
    // Another path to the own file is the own file: a copy onto it would
    // empty it before reading it.
    if (wanted.empty() || wanted == own || ywCore::IsSameFile(wanted, own)) {
        if (m_openedDeleteOnClose) m_holder->SetDeleteOnClose(true);
        return m_holder;
    }
    ywCore::Copy_File(own.c_str(), wanted.c_str(), false, __PRETTY_FUNCTION__);
    return std::make_shared<FileHolder_t>(wanted, true);
}

IDataExchange::position_t CFileData::Length() {
    if (IsClosed()) return 0;
    Reacquire();
    std::uint64_t size = 0;
    Validate(m_stream.GetSize(size), "CFileData::Length()");
    return size;
}

void CFileData::Flush() {
    // A released file was flushed when it was let go.
    if (m_released) return;
    Validate(m_stream.Flush(), "CFileData::Flush()");
}

void CFileData::Close() {
    m_stream.Close();
    m_released = false;
    m_write = false;
    SetPosition(0);
    m_holder = std::make_shared<FileHolder_t>(utf_string(), false);
}

DWORD CFileData::RemoveHolderFile() {
    return RemoveFile(GetHolderFileName().c_str(), false);
}

void CFileData::Validate(DWORD result, const utf_string& context) const {
    if (result == 0) return;
    utf_string text;
    if (!context.empty()) text = context + ", ";
    text += "Name [" + GetName() + "], Filename [" + GetHolderFileName() + "]";
    ValidateImpl(result, text);
}

void CFileData::ValidateImpl(DWORD result, const utf_string& text) {
    if (result == 0) return;
    utf_string message = "failed [0x" + Hex(result) + "]";
    if (!text.empty()) message += " : " + text;
    YW_LOG_INFO << message;
    throw w32_exception(message, result);
}

utf_string MakeTempFilePath(const utf_string& givenName, DWORD mode) {
    // The system reads a path up to its first NUL: the UUID behind one would
    // be lost, and the name no longer unique.
    const utf_string name = givenName.substr(0, givenName.find('\0'));
    const auto slash = name.find_last_of('/');
    utf_string path;
    if ((mode & CFileData::TempBesideName) != 0 && !name.empty()) {
        path = slash == utf_string::npos ? utf_string(".") : name.substr(0, slash);
    } else {
        path = zv::directories::GetTempDirectory();
    }
    path += '/';
    if (!name.empty()) {
        utf_string leaf = slash == utf_string::npos ? name : name.substr(slash + 1);
        if ((mode & CFileData::KeepExtension) == 0) {
            const auto dot = leaf.find_last_of('.');
            if (dot != utf_string::npos) leaf.erase(dot);
        }
        // The leaf only tells people what the file holds; it is cut so that
        // the whole file name fits the file system, between two characters.
        if (leaf.size() > kMaxTempLeafBytes) {
            std::size_t cut = kMaxTempLeafBytes;
            while (cut > 0 && (static_cast<unsigned char>(leaf[cut]) & 0xC0) == 0x80) --cut;
            leaf.erase(cut);
        }
        if (!leaf.empty()) path += leaf + ".";
    }
    return path + zv::uuid::ToText(zv::uuid::Generate());
}

}  // namespace ywAsyncRpcCommon
