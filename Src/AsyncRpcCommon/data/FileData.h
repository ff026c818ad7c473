#pragma once
// A data object whose bytes live in a file: read and written at positions,
// never moved past the end of the data, handed out as a shared file holder,
// and deleted with the last holder when asked to.
#include "AsyncRpcCommon/data/DataExchange.h"
#include "AsyncRpcCommon/message/PropertyMap.h"
#include "core/base/types.h"
#include "core/process/DataStream.h"

namespace ywAsyncRpcCommon {

class CFileData : public DataExchangeBase {
public:
    // Bits of the open mode.
    static constexpr DWORD CreateNew = 0x01;       // create a new file for reading and writing
    static constexpr DWORD OpenExisting = 0x02;    // read an existing file (no effect of its own)
    static constexpr DWORD DeleteOnClose = 0x04;   // the file goes with its last holder
    static constexpr DWORD KeepName = 0x08;        // with CreateNew: the given name, not a temp one
    static constexpr DWORD TempBesideName = 0x10;  // temp name in the given name's folder
    static constexpr DWORD KeepExtension = 0x20;   // temp name keeps the given extension

    // Opens at once; a failure throws w32_exception (17 the file exists on
    // create, 77 the file cannot be opened) and leaves any existing file as
    // it was. The two options are handed to the stream, which ignores them.
    CFileData(const utf_char* name, DWORD mode, int option1, int option2);
    CFileData(const utf_string& name, DWORD mode, int option1, int option2);
    CFileData(const utf_string& name, const CPropertyMap& properties, DWORD mode, int option1,
              int option2);
    // Closes; never throws.
    ~CFileData() override;

    CFileData(const CFileData&) = delete;
    CFileData& operator=(const CFileData&) = delete;

    using DataExchangeBase::GetAsFile;
    using DataExchangeBase::Read;
    using DataExchangeBase::Write;

    position_t Write(position_t pos, const BYTE* data, std::size_t n) override;
    position_t Read(position_t pos, std::size_t n, byte_vector_t& out) override;
    bool IsClosed() const override { return !m_stream.IsOpen() && !m_released; }
    bool IsInMemory() const override { return false; }
    bool IsDeleteOnClose() const override { return m_holder->IsDeleteOnClose(); }
    bool SetDeleteOnClose(bool deleteOnClose) override;
    // A null or empty name, the file's own name (byte for byte), or another
    // path to the same file (a link, another spelling) gives the object's own
    // holder; it is marked for deletion only when the object was opened with
    // DeleteOnClose, so a file opened to be left stays. Any other name gets a
    // copy of the file with a holder of its own that deletes it.
    IFileHolder_ptr_t GetAsFile(const utf_char* name) override;
    position_t Length() override;
    void Flush() override;
    // Closes the file; the object then names no file. The file is deleted
    // when its holder was marked and nobody else holds it.
    void Close() override;
    // A file opened for writing is flushed and its descriptor closed; the
    // next operation opens the same file again, content and name kept.
    void ReleaseHandle() override;

    // The path behind the object; empty after Close.
    utf_string GetHolderFileName() const { return m_holder->GetFileName(); }
    // Deletes the file at once, without closing the object.
    DWORD RemoveHolderFile();

    // Throws w32_exception for a result other than 0, its text naming the
    // context, the data name and the file.
    void Validate(DWORD result, const utf_string& context) const;
    // "failed [0x<code>]" and " : " + text when there is one; logged at info
    // level and thrown as w32_exception with the code. 0 does nothing.
    static void ValidateImpl(DWORD result, const utf_string& text);

private:
    void Open(const utf_string& name, DWORD mode, int option1, int option2);
    [[noreturn]] void ThrowPastEnd(const char* verb, position_t length, position_t pos) const;
    // Opens the file again after ReleaseHandle.
    void Reacquire();

    bool m_write = false;
    bool m_openedDeleteOnClose = false;
    // The descriptor was let go by ReleaseHandle; the file is still ours.
    bool m_released = false;
    ywCore::CDataStream m_stream;
    IFileHolder_ptr_t m_holder;
};

// A fresh path for a temporary file: in the temporary folder of the
// application data (or, with TempBesideName, in the name's folder), the last
// component of the name without its extension (kept with KeepExtension) and
// a dot, then a random UUID. An empty name gives the UUID alone. The name
// counts up to its first NUL, and its last component is cut (between two
// UTF-8 characters) so that the file name stays within 255 bytes. The folder
// is not created.
utf_string MakeTempFilePath(const utf_string& name, DWORD mode);

}  // namespace ywAsyncRpcCommon
