// A plug-in program on the plug-in API for the signal tests: makes its
// Plugin from the command line the agent gives it and runs it.
//
// Writes "pid <process id>" before it runs, "log <text>" for each warning
// or error line of its log and for the executer's stop, and "run returned"
// once Run has returned.
//
// Two requests, for the memory a large answer takes on its way: "Answer",
// whose data is a byte count, is answered with that many bytes of letters
// that compress little (as a large script output may), the response handed
// to Send as its only holder; it writes "answered <bytes>". "Peak" writes
// "peak <KiB>", the program's largest resident size so far.
#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <utility>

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

// Letters of a small generator of its own: the same text in every run.
std::string Letters(std::size_t size) {
    static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string text(size, ' ');
    std::uint32_t state = 2463534242u;
    for (char& c : text) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        c = kAlphabet[state % (sizeof(kAlphabet) - 1)];
    }
    return text;
}

bool OnRequest(zv::agent::Plugin& plugin, const zv::agent::MessagePtr& message) {
    if (message->IsResponse()) return false;
    if (message->GetMessageType() == "Peak") {
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        Say("peak " + std::to_string(usage.ru_maxrss));
        return true;
    }
    if (message->GetMessageType() != "Answer") return false;
    const std::size_t size = std::stoul(message->GetMessageData());
    zv::agent::MessagePtr response = plugin.CreateResponse(message);
    response->SetMessageData(Letters(size));
    plugin.Send(std::move(response));
    Say("answered " + std::to_string(size));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        zv::agent::Plugin plugin(argc, argv);
        ywCore::logger::instance()->set_log_callback(&Sink, false);
        plugin.AddMessageCallback(
            [&plugin](zv::agent::MessagePtr message) { return OnRequest(plugin, message); });
        Say("pid " + std::to_string(::getpid()));
        plugin.Run();
        Say("run returned");
    } catch (const std::exception& e) {
        Say(std::string("failed: ") + e.what());
        return 1;
    }
    return 0;
}
