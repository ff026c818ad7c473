// zvtestproxy: the loopback CONNECT proxy as a program for end-to-end
// tests. Options: [--user U --password P] [--ipv6]. Prints "ready <port>"
// once it listens, then event lines; ends on "quit" or at the end of its
// input.
#include <signal.h>

#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "LineCommands.h"
#include "TestProxy.h"

namespace {

std::mutex g_outputLock;

void Print(const std::string& line) {
    std::lock_guard<std::mutex> guard(g_outputLock);
    std::cout << line << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    zvtesthub::ProxyOptions options;
    std::string error;
    if (!zvtesthub::ParseProxyArguments(std::vector<std::string>(argv + 1, argv + argc), options,
                                        error)) {
        Print("error " + error);
        return 2;
    }
    zvtesthub::TestProxy proxy(options);
    proxy.SetEventSink(&Print);
    try {
        proxy.Start();
    } catch (const std::exception& e) {
        Print(std::string("error ") + e.what());
        return 1;
    }
    Print("ready " + std::to_string(proxy.Port()));
    std::string line;
    while (std::getline(std::cin, line)) {
        const auto words = zvtesthub::Words(line);
        if (words.empty()) continue;
        if (words[0] == "quit") {
            Print("ok quit");
            break;
        }
        Print("error unknown command: " + words[0]);
    }
    proxy.Stop();
    Print("stopped");
    return 0;
}
