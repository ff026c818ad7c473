#pragma once
// What the test plug-in programs share: the flags of their "probe=" list,
// which the tests replace while the program runs, the lines they append to
// the files of their record folder, and the files of lines the tests hand
// them to act on.
#include <fcntl.h>
#include <unistd.h>

#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace zvtest {

// A comma-separated list of flags, read and replaced from several threads.
class ProbeFlags {
public:
    bool Has(const std::string& flag) const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_flags.count(flag) != 0;
    }
    void Set(const std::string& list) {
        std::vector<std::string> flags;
        boost::split(flags, list, [](char c) { return c == ','; });
        std::lock_guard<std::mutex> lock(m_lock);
        m_flags.clear();
        for (auto& flag : flags) {
            boost::trim(flag);
            if (!flag.empty()) m_flags.insert(flag);
        }
    }

private:
    mutable std::mutex m_lock;
    std::set<std::string> m_flags;
};

// Appends the text as one line to "<dir>/<file>" in a single write, so that
// the lines of several writers (threads, or programs sharing the folder)
// never mix. Nothing is written without a folder.
inline void AppendRecordLine(const std::string& dir, const std::string& file,
                             const std::string& text) {
    if (dir.empty()) return;
    const std::string line = text + "\n";
    const int fd = ::open((dir + "/" + file).c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd < 0) return;
    const ssize_t written = ::write(fd, line.data(), line.size());
    (void)written;
    ::close(fd);
}

// The line "<pid> <text>" in "<dir>/events".
inline void AppendEvent(const std::string& dir, const std::string& text) {
    AppendRecordLine(dir, "events", std::to_string(::getpid()) + " " + text);
}

// A value as the tests write it: "-" for empty text, "hex:<bytes in hex>",
// or the text itself.
inline std::string PayloadText(const std::string& word) {
    if (word == "-") return std::string();
    if (word.rfind("hex:", 0) != 0) return word;
    std::string text;
    for (std::size_t i = 4; i + 1 < word.size(); i += 2) {
        text += static_cast<char>(std::stoi(word.substr(i, 2), nullptr, 16));
    }
    return text;
}

// Takes the file by renaming it to a name of this process's own, so that
// each file the tests write is handled once, by one program; its lines, none
// when there was no file.
inline std::vector<std::string> TakeLines(const std::string& path) {
    static int taken = 0;
    const std::string mine =
        path + "." + std::to_string(::getpid()) + "." + std::to_string(++taken);
    if (std::rename(path.c_str(), mine.c_str()) != 0) return {};
    std::vector<std::string> lines;
    {
        std::ifstream in(mine);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    ::unlink(mine.c_str());
    return lines;
}

}  // namespace zvtest
