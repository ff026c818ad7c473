#pragma once
// A file handed out by a data object: its name and whether it is deleted
// when the holder is closed. Holders live in shared pointers; the last owner
// to let go closes the holder.
#include <atomic>
#include <memory>

#include "core/base/types.h"

namespace ywAsyncRpcCommon {

class IFileHolder {
public:
    virtual ~IFileHolder() = default;
    virtual utf_string GetFileName() const = 0;
    // Deletes the file when the delete-on-close flag is set.
    virtual void Close() = 0;
    virtual bool IsDeleteOnClose() const = 0;
    // Sets the flag and returns the value it had.
    virtual bool SetDeleteOnClose(bool deleteOnClose) = 0;
};
using IFileHolder_ptr_t = std::shared_ptr<IFileHolder>;

class FileHolder_t : public IFileHolder {
public:
    // An empty name makes a holder of no file, which never deletes anything.
    FileHolder_t(const utf_string& fileName, bool deleteOnClose);
    // Closes; never throws.
    ~FileHolder_t() override;

    FileHolder_t(const FileHolder_t&) = delete;
    FileHolder_t& operator=(const FileHolder_t&) = delete;

    utf_string GetFileName() const override { return m_fileName; }
    // A successful deletion clears the flag, so a second Close does nothing;
    // a failed one leaves it set for the next Close.
    void Close() override;
    bool IsDeleteOnClose() const override { return m_deleteOnClose.load() != 0; }
    bool SetDeleteOnClose(bool deleteOnClose) override;

private:
    const utf_string m_fileName;
    std::atomic<unsigned long> m_deleteOnClose;
};

// Deletes the file; 0 on success and when there was no file, otherwise the
// system error number (logged by the delete routine).
DWORD RemoveFile(const utf_char* fileName, bool resetAttributes);

}  // namespace ywAsyncRpcCommon
