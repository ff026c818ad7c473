#pragma once
// Helpers shared by the tests of the service manager and of the shipped
// service-control script: unique "zvtest-<uuid>" service names whose pid
// files are removed afterwards, executable fakes, and polling for files.
#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <string>
#include <vector>

#include "temp_folder.h"
#include "wait_until.h"

namespace svctest {

// A service name no real service has; its pid files in "/var/run" and
// "/tmp" go with the object.
class TestService {
public:
    TestService()
        : m_name("zvtest-" + boost::uuids::to_string(boost::uuids::random_generator()())) {}
    ~TestService() {
        boost::system::error_code ec;
        boost::filesystem::remove(VarRunPid(), ec);
        boost::filesystem::remove(TmpPid(), ec);
    }
    TestService(const TestService&) = delete;
    TestService& operator=(const TestService&) = delete;

    const std::string& name() const { return m_name; }
    std::string VarRunPid() const { return "/var/run/" + m_name + ".pid"; }
    std::string TmpPid() const { return "/tmp/" + m_name + ".pid"; }

private:
    std::string m_name;
};

inline void WriteExecutable(const std::string& path, const std::string& text, mode_t mode = 0700) {
    zvtest::WriteFile(path, text);
    ::chmod(path.c_str(), mode);
}

inline std::vector<std::string> Lines(const std::string& path) {
    std::vector<std::string> lines;
    std::string text = zvtest::ReadFile(path);
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

}  // namespace svctest
