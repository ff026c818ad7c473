#pragma once
// A made-up host for the process globals: every host fact comes from a
// FakeHost that the test fills in, and the lines the logger writes are
// captured.
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/utsname.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/errors/exceptions.h"
#include "core/logging/logger.h"
#include "core/settings/globals.h"
#include "core/setup/LoggerSetup.h"
#include "log_capture.h"

namespace globals_test {

struct FakeHost {
    // Files that exist, by path; paths not listed cannot be read.
    std::map<std::string, std::string> files;
    std::vector<std::string> filesRead;
    long hostId = 0x1a2b3c;
    int unameError = 0;
    std::string sysname = "Linux";
    std::string release = "6.1.55-1-lts";
    std::string kernelVersion = "#1 SMP PREEMPT test";
    std::string machine = "x86_64";
    int hostNameError = 0;  // a failing host name throws ywException
    std::string hostName = "host1";
    int computerNameCalls = 0;
    int addrInfoError = 0;
    // One list entry per name; an empty text is an entry without a name.
    std::vector<std::string> canonicalNames = {"host1.example.test"};
    long processors = 8;
    bool userFails = false;
    std::string user = "alice";
};

inline std::atomic<int>& FreedLists() {
    static std::atomic<int> count{0};
    return count;
}

inline void FreeFakeList(addrinfo* list) {
    ++FreedLists();
    while (list != nullptr) {
        addrinfo* next = list->ai_next;
        std::free(list->ai_canonname);
        delete list;
        list = next;
    }
}

inline ywCore::HostFacts FactsOf(FakeHost& host) {
    ywCore::HostFacts facts;
    facts.readFile = [&host](const std::string& path, std::string& text) {
        host.filesRead.push_back(path);
        const auto it = host.files.find(path);
        text.clear();
        if (it == host.files.end()) return false;
        text = it->second;
        return true;
    };
    facts.hostId = [&host] { return host.hostId; };
    facts.uname = [&host](struct utsname& fields) {
        if (host.unameError != 0) return host.unameError;
        std::strncpy(fields.sysname, host.sysname.c_str(), sizeof(fields.sysname) - 1);
        std::strncpy(fields.release, host.release.c_str(), sizeof(fields.release) - 1);
        std::strncpy(fields.version, host.kernelVersion.c_str(), sizeof(fields.version) - 1);
        std::strncpy(fields.machine, host.machine.c_str(), sizeof(fields.machine) - 1);
        return 0;
    };
    facts.computerName = [&host] {
        ++host.computerNameCalls;
        if (host.hostNameError != 0) {
            throw ywException(static_cast<DWORD>(host.hostNameError), "failed, error [no name]");
        }
        return host.hostName;
    };
    facts.getAddrInfo = [&host](const char*, const char* service, const addrinfo* hints,
                                addrinfo** result) {
        EXPECT_STREQ(service, "http");
        EXPECT_EQ(hints->ai_flags, AI_CANONNAME);
        EXPECT_EQ(hints->ai_socktype, SOCK_STREAM);
        if (host.addrInfoError != 0) return host.addrInfoError;
        addrinfo* head = nullptr;
        addrinfo** tail = &head;
        for (const auto& name : host.canonicalNames) {
            auto* entry = new addrinfo{};
            entry->ai_canonname = name.empty() ? nullptr : ::strdup(name.c_str());
            *tail = entry;
            tail = &entry->ai_next;
        }
        *result = head;
        return 0;
    };
    facts.freeAddrInfo = &FreeFakeList;
    facts.processorsOnline = [&host] { return host.processors; };
    facts.userName = [&host]() -> std::string {
        if (host.userFails) throw std::runtime_error("no user entry");
        return host.user;
    };
    return facts;
}

// Installs the fake host, switches the logger on at every level with the
// lines captured, and starts every test without globals.
class GlobalsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The logger reads the globals for its banner once connected, as
        // the logger set-up of every program does.
        ywCore::ConnectLoggerToSettings();
        ::unsetenv("zv_app_log");
        Reset();
        m_previous = ywCore::SetHostFacts(FactsOf(host));
        zvtest::StartLogCapture(0x1F);
        ywCore::globals::destroy();
        zvtest::ClearLog();
        FreedLists() = 0;
        host.computerNameCalls = 0;
    }
    void TearDown() override {
        Reset();
        ywCore::SetHostFacts(m_previous);
    }
    static void Reset() {
        ywCore::globals::destroy();
        ywCore::logger::destroy();
        ywCore::DebugConsole::destroy();
    }

    static ywCore::globals* Globals() { return ywCore::globals::instance(); }
    static std::string Value(const char* name) { return Globals()->GetPropertyValue(name).second; }
    static bool Has(const char* name) { return Globals()->GetPropertyValue(name).first; }

    FakeHost host;

private:
    ywCore::HostFacts m_previous;
};

}  // namespace globals_test
