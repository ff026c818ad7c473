#pragma once
// The globals of a made-up host for the evaluation tests: uname gives the
// kernel release the test chooses, and no look-up leaves the machine. The
// globals are made anew on each change and dropped at the end.
#include <netdb.h>
#include <sys/utsname.h>

#include <cstring>
#include <string>

#include "core/settings/globals.h"
#include "log_capture.h"

namespace ywPluginManagerTest {

class EvaluationHost {
public:
    explicit EvaluationHost(const std::string& release = "5.15.0-91-generic")
        : m_previous(ywCore::GetHostFacts()) {
        UseRelease(release);
    }
    // The logger stays: threads a test started (the child-process
    // registry's monitor) may still be writing to it.
    ~EvaluationHost() {
        ywCore::globals::destroy();
        ywCore::SetHostFacts(m_previous);
    }
    EvaluationHost(const EvaluationHost&) = delete;
    EvaluationHost& operator=(const EvaluationHost&) = delete;

    // New globals from the release; the log capture starts empty after
    // their gathering.
    void UseRelease(const std::string& release) {
        ywCore::globals::destroy();
        ywCore::HostFacts facts = ywCore::SystemHostFacts();
        facts.readFile = [](const std::string&, std::string& text) {
            text.clear();
            return false;
        };
        facts.hostId = [] { return 0x1234L; };
        facts.uname = [release](struct utsname& fields) {
            std::strcpy(fields.sysname, "Linux");
            std::strncpy(fields.release, release.c_str(), sizeof(fields.release) - 1);
            std::strcpy(fields.version, "#1 SMP test");
            std::strcpy(fields.machine, "x86_64");
            return 0;
        };
        facts.computerName = [] { return std::string("testhost"); };
        facts.getAddrInfo = [](const char*, const char*, const addrinfo*, addrinfo**) {
            return EAI_NONAME;
        };
        facts.processorsOnline = [] { return 2L; };
        facts.userName = [] { return std::string("root"); };
        ywCore::SetHostFacts(facts);
        zvtest::StartLogCapture(0x1F);
        ywCore::globals::instance();
        zvtest::ClearLog();
    }

private:
    ywCore::HostFacts m_previous;
};

}  // namespace ywPluginManagerTest
