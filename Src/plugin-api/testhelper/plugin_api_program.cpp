// A plug-in program on the plug-in API for the signal tests: makes its
// Plugin from the command line the agent gives it and runs it.
//
// Writes "pid <process id>" before it runs, "log <text>" for each warning
// or error line of its log and for the executer's stop, and "run returned"
// once Run has returned.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "core/logging/logger.h"
#include "plugin-api/Plugin.h"

namespace {

void Say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

void Sink(const char* text, std::uint64_t level, bool /*formatted*/) {
    if (text == nullptr) return;
    const std::string line = text;
    const auto dash = line.find(" - ");
    const std::string site = dash == std::string::npos ? std::string() : line.substr(0, dash);
    const std::string body = dash == std::string::npos ? line : line.substr(dash + 3);
    const bool stop =
        site.find("TaskExecuter::Stop") != std::string::npos && body.rfind("completed in", 0) == 0;
    if (stop || level >= ywCore::logger::warning) Say("log " + body);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        zv::agent::Plugin plugin(argc, argv);
        ywCore::logger::instance()->set_log_callback(&Sink, false);
        Say("pid " + std::to_string(::getpid()));
        plugin.Run();
        Say("run returned");
    } catch (const std::exception& e) {
        Say(std::string("failed: ") + e.what());
        return 1;
    }
    return 0;
}
