#pragma once
// What several fuzz targets share: a folder of the process for the files a
// target makes, the check that ends a run as a crash, the reading of an
// input as lines or as records of fields (one record a line, fields split
// by tabs: the form of the targets that hand a sequence of messages to a
// handler), and the writing of bytes to a socket.
#include <stdlib.h>
#include <sys/socket.h>

#include <boost/filesystem.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace zvfuzz {

// A broken promise ends the run as a crash, with its stack and the place of
// the check that failed (a check inlined into a target shows no line in the
// stack).
inline void Require(bool condition, const char* file = __builtin_FILE(),
                    int line = __builtin_LINE()) {
    if (condition) return;
    std::fprintf(stderr, "fuzz target: check failed at %s:%d\n", file, line);
    std::abort();
}

// A new folder below /tmp, removed with everything in it at exit.
class ScratchFolder {
public:
    explicit ScratchFolder(const std::string& prefix) {
        std::string pattern = "/tmp/" + prefix + "-XXXXXX";
        if (::mkdtemp(&pattern[0]) == nullptr) std::abort();
        m_path = pattern;
    }
    ~ScratchFolder() {
        boost::system::error_code ignored;
        boost::filesystem::remove_all(m_path, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::string& path() const { return m_path; }
    // The named entry in the folder.
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// The input's lines (without their line feeds); an empty input has none.
inline std::vector<std::string> Lines(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> lines;
    const char* text = reinterpret_cast<const char*>(data);
    std::size_t start = 0;
    while (start < size) {
        std::size_t end = start;
        while (end < size && text[end] != '\n') ++end;
        lines.emplace_back(text + start, end - start);
        start = end + 1;
    }
    return lines;
}

using Record = std::vector<std::string>;

// The input's lines, each split at its tabs: a line without a tab is a
// record of one field.
inline std::vector<Record> Records(const std::uint8_t* data, std::size_t size) {
    std::vector<Record> records;
    for (const std::string& line : Lines(data, size)) {
        Record fields(1);
        for (const char c : line) {
            if (c == '\t') {
                fields.emplace_back();
            } else {
                fields.back() += c;
            }
        }
        records.push_back(std::move(fields));
    }
    return records;
}

// The field at the index, or the empty text.
inline const std::string& Field(const Record& record, std::size_t index) {
    static const std::string empty;
    return index < record.size() ? record[index] : empty;
}

// Sends all the bytes on a connected socket; false when the peer is gone.
inline bool WriteAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace zvfuzz
