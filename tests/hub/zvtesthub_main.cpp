// zvtesthub: the loopback websocket hub as a program for end-to-end tests.
// Options and commands: LineCommands.h. Prints "ready <port>" once it
// listens, then event lines; ends on "quit" or at the end of its input.
#include <signal.h>

#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AsyncRpcCommon/processors/ServerQueueProcessorImpl.h"
#include "HubTasks.h"
#include "LineCommands.h"
#include "TestHub.h"

namespace {

std::mutex g_outputLock;

void Print(const std::string& line) {
    std::lock_guard<std::mutex> guard(g_outputLock);
    std::cout << line << std::endl;
}

// Prints the sessions the queue processor finishes.
class SessionPrinter : public ywAsyncRpcCommon::IQueueProcessorEvent {
public:
    void OnSendComplete(ywAsyncRpcCommon::QueueProcessor&, const utf_string& deviceId,
                        const ywAsyncRpcCommon::SessionResult_t& result) override {
        Print("session sent " + deviceId + " " + std::to_string(result.GetStatus()));
    }
    void OnReceiveComplete(ywAsyncRpcCommon::QueueProcessor&, const utf_string& deviceId,
                           const ywAsyncRpcCommon::SessionResult_t& result) override {
        Print("session received " + deviceId + " " + std::to_string(result.GetStatus()));
    }
    void OnClientDisconnect(ywAsyncRpcCommon::QueueProcessor&, const utf_string&,
                            const ywAsyncRpcCommon::ClientInfo_t&) override {}
    void OnClientConnect(ywAsyncRpcCommon::QueueProcessor&, const utf_string&,
                         const ywAsyncRpcCommon::ClientInfo_t&) override {}
    void OnWakeup(ywAsyncRpcCommon::QueueProcessor&, DWORD,
                  ywCore::IEasyThread::counter_t) override {}
};

}  // namespace

int main(int argc, char** argv) {
    // A test that goes away must not kill the hub in the middle of a write.
    ::signal(SIGPIPE, SIG_IGN);
    zvtesthub::HubOptions options;
    std::string error;
    if (!zvtesthub::ParseHubArguments(std::vector<std::string>(argv + 1, argv + argc), options,
                                      error)) {
        Print("error " + error);
        return 2;
    }
    zvtesthub::TestHub hub(options);
    hub.SetEventSink(&Print);
    try {
        hub.Start();
    } catch (const std::exception& e) {
        Print(std::string("error ") + e.what());
        return 1;
    }
    if (options.mode == zvtesthub::HubMode::Queue) {
        hub.Processor().AddEvent(std::make_shared<SessionPrinter>());
    }
    // Destroyed before the hub, whose processor it listens to.
    std::unique_ptr<zvtesthub::HubTasks> tasks;
    if (options.tasks) tasks = std::make_unique<zvtesthub::HubTasks>(hub.Processor(), &Print);
    Print("ready " + std::to_string(hub.Port()));
    std::string line;
    bool quit = false;
    while (!quit && std::getline(std::cin, line)) {
        if (line.empty()) continue;
        Print(zvtesthub::RunHubCommand(hub, tasks.get(), line, quit));
    }
    tasks.reset();
    hub.Stop();
    Print("stopped");
    return 0;
}
