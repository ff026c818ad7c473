#pragma once
// Names of the machine-wide IPC objects: the pair of an endpoint,
// and the process-wide names of the counter segments and the catalog mutex.
#include <ostream>
#include <string>

namespace zvIPC {

class NameHelper {
public:
    // The role of a queue as seen by one end of a pair.
    enum mq_t { server_in = 0, server_out = 1, client_in = 2, client_out = 3 };

    // "Zorvik.ipc." + endpoint + "." [+ suffix + "."] + "in"/"out". Roles 0
    // and 3 name the "in" queue, every other value the "out" queue.
    static std::string QueueName(const std::string& endpoint, const std::string& suffix, mq_t role);
    static void WriteQueuePrefix(std::ostream& out, const std::string& endpoint,
                                 const std::string& suffix);
    static std::string QueuePrefix(const std::string& endpoint, const std::string& suffix);
    // The name of the pair without a role: "Zorvik.ipc." + endpoint [+ "."
    // + suffix]. The endpoint's socket file carries it.
    static std::string PairName(const std::string& endpoint, const std::string& suffix);
};

std::string NameWithPlatformSuffix(const std::string& base, const std::string& platform);

// The process-wide names, complete before main runs.
const std::string& PerfMonName();
const std::string& PerfMonCatalogMutexName();
const std::string& PerfMonCatalogName();
const std::string& SharedMemoryMessagesName();
const std::string& MessageQueueName();

// Replaces the catalog mutex name; call before any counter segment is used.
void SetPerfMonCatalogMutexName(const std::string& name);
// Replaces the base name of the counter segments; for tests only, so that
// parallel test runs use segments of their own. Call before any use.
void SetPerfMonName(const std::string& name);

}  // namespace zvIPC
