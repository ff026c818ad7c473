#include "Agent.Interprocess.Comm/IpcNames.h"

#include <sstream>

#include "core/logging/logsite.h"

namespace zvIPC {

namespace {

const char kQueuePrefix[] = "Zorvik.ipc.";
const char kPlatform[] = "x64";

struct IpcObjectNames {
    std::string perfMon;
    std::string perfMonCatalogMutex;
    std::string perfMonCatalog;
    std::string sharedMemoryMessages;
    std::string messageQueue;
};

IpcObjectNames InitIpcObjectNames() {
    IpcObjectNames names;
    names.perfMon = NameWithPlatformSuffix("Zorvik.PerfMon.v1", kPlatform);
    names.perfMonCatalogMutex = NameWithPlatformSuffix("Zorvik.PerfMonCatalog.v1.Mutex", kPlatform);
    names.perfMonCatalog = NameWithPlatformSuffix("Zorvik.PerfMonCatalog.v1", kPlatform);
    names.sharedMemoryMessages =
        NameWithPlatformSuffix("Zorvik.Agent.SharedMemoryMessages", kPlatform);
    names.messageQueue = NameWithPlatformSuffix("Zorvik.Agent.MessageQueue", kPlatform);
    return names;
}

// Built during static initialisation; only read once threads run.
IpcObjectNames g_names = InitIpcObjectNames();

}  // namespace

void NameHelper::WriteQueuePrefix(std::ostream& out, const std::string& endpoint,
                                  const std::string& suffix) {
    out << kQueuePrefix << endpoint << '.';
    if (!suffix.empty()) out << suffix << '.';
}

std::string NameHelper::QueuePrefix(const std::string& endpoint, const std::string& suffix) {
    std::ostringstream out;
    WriteQueuePrefix(out, endpoint, suffix);
    return out.str();
}

std::string NameHelper::PairName(const std::string& endpoint, const std::string& suffix) {
    std::string name = QueuePrefix(endpoint, suffix);
    name.pop_back();  // the dot before the role
    return name;
}

std::string NameHelper::QueueName(const std::string& endpoint, const std::string& suffix,
                                  mq_t role) {
    std::ostringstream out;
    WriteQueuePrefix(out, endpoint, suffix);
    out << ((role == server_in || role == client_out) ? "in" : "out");
    std::string name = out.str();
    YW_LOG_VERBOSE << "queue name [" << name << "]";
    return name;
}

std::string NameWithPlatformSuffix(const std::string& base, const std::string& platform) {
    return base + "." + platform;
}

const std::string& PerfMonName() {
    return g_names.perfMon;
}
const std::string& PerfMonCatalogMutexName() {
    return g_names.perfMonCatalogMutex;
}
const std::string& PerfMonCatalogName() {
    return g_names.perfMonCatalog;
}
const std::string& SharedMemoryMessagesName() {
    return g_names.sharedMemoryMessages;
}
const std::string& MessageQueueName() {
    return g_names.messageQueue;
}

void SetPerfMonCatalogMutexName(const std::string& name) {
    g_names.perfMonCatalogMutex = name;
}
void SetPerfMonName(const std::string& name) {
    g_names.perfMon = name;
}

}  // namespace zvIPC
