#pragma once
// Records the agent's system-log entries for one test instead of writing
// them to the machine's log; the backend in place before is put back.
#include <mutex>
#include <string>
#include <vector>

#include "core/logging/EventLogger.h"

namespace agenttest {

class SystemLogRecorder {
public:
    struct Entry {
        int priority;
        std::string text;
    };

    SystemLogRecorder() : m_previous(ywCore::SetSystemLogBackend({&Open, &Write, &Close})) {
        std::lock_guard<std::mutex> lock(Lock());
        Entries().clear();
    }
    ~SystemLogRecorder() { ywCore::SetSystemLogBackend(m_previous); }
    SystemLogRecorder(const SystemLogRecorder&) = delete;
    SystemLogRecorder& operator=(const SystemLogRecorder&) = delete;

    static std::vector<Entry> Recorded() {
        std::lock_guard<std::mutex> lock(Lock());
        return Entries();
    }

private:
    static std::mutex& Lock() {
        static std::mutex lock;
        return lock;
    }
    static std::vector<Entry>& Entries() {
        static std::vector<Entry> entries;
        return entries;
    }
    static void Open(const char*, int, int) {}
    static void Write(int priority, const char* text) {
        std::lock_guard<std::mutex> lock(Lock());
        Entries().push_back({priority, text ? text : ""});
    }
    static void Close() {}

    ywCore::SystemLogBackend_t m_previous;
};

}  // namespace agenttest
