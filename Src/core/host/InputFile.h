#pragma once
// A read-only file stream whose descriptor is opened close-on-exec.
// std::ifstream cannot ask for O_CLOEXEC, so a program that another thread
// starts while such a stream is open would inherit the descriptor; every
// file the libraries read through a stream is opened through this class.
#include <fstream>
#include <istream>
#include <memory>
#include <string>

namespace ywCore {

class InputFile : public std::istream {
public:
    // Opens the path with O_RDONLY | O_CLOEXEC. When that fails the stream
    // is not open, its failbit is set and errno keeps the reason.
    explicit InputFile(const std::string& path);
    ~InputFile() override;

    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    bool is_open() const;
    // Closes the descriptor; errno is kept.
    void close();

private:
    std::unique_ptr<std::filebuf> m_buffer;
};

}  // namespace ywCore
