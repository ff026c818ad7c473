#pragma once
// A thin file object with numeric result codes: 0 success, 5 input/output
// error, 9 no open file (for Open: a file is open already), 17 the path
// exists (Open in create mode), 22 bad origin (Seek), 77 the file failed to
// open. It reads an existing file or creates a new one for reading and
// writing; it never writes into an existing file.
#include <cstdint>
#include <iosfwd>
#include <memory>

#include "core/base/types.h"

namespace ywCore {

class CDataStream {
public:
    CDataStream();
    ~CDataStream();
    CDataStream(const CDataStream&) = delete;
    CDataStream& operator=(const CDataStream&) = delete;

    bool IsOpen() const;
    // The last two arguments are accepted and ignored.
    DWORD Open(const char* path, bool create, int share = 0, int flags = 0);
    // Opens a file that is already there for reading and writing, keeping
    // its content; a link in the last component is not followed.
    DWORD OpenExisting(const char* path);
    DWORD Read(void* buffer, std::size_t length, std::size_t& bytes_read);
    // Succeeds only when all bytes were read.
    DWORD Read(void* buffer, std::size_t length);
    DWORD Write(const void* buffer, std::size_t length, std::size_t* bytes_written = nullptr);
    // 5 when the stream has failed (after a refused write, say): it can then
    // tell neither.
    DWORD GetSize(std::uint64_t& size);
    DWORD GetPosition(std::uint64_t& position);
    // origin: 0 from the current position, 1 from the beginning, 2 from the end.
    DWORD Seek(std::int64_t offset, int origin);
    DWORD Flush();
    void Close();

private:
    class Stream;
    std::unique_ptr<Stream> m_stream;
};

}  // namespace ywCore
