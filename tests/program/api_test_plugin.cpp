// A plug-in program written against the plug-in API only, as a plug-in's
// developer writes one: started by the agent, it runs the API's messaging
// loop and records what its callbacks see, for the tests of the agent
// program with its plug-ins.
//
// Its own arguments (the manifest's commandLineArguments):
//   probe_dir=<dir>   where it writes "<pid>.txt" (its argument vector, one
//                     "argv[<i>]=<text>" line each) and appends one line
//                     "<pid> <event>" per event to "events"
//   probe=<a,b,...>   what its first message callback does, by message
//                     type T (compared as written):
//                       answer:T  sends CreateResponse of a request with its
//                                 own data and returns true
//                       true:T    returns true and sends nothing
//                       throw:T   throws
//                       keep:T    switches delete-on-close off for the
//                                 message's files
//                       failfalse the failed-delivery callback returns false
//                       norecord  no message is written to "messages"
//                     anything else returns false, so that the second
//                     callback and the API's built-in handlers see it.
// The file "<dir>/command" is read at the start and every 50 ms: a line
// "quit" stops the plug-in, any other line replaces the probe= list.
//
// Every message its first callback receives is appended to
// "<dir>/messages" as one JSON line {"pid","type","SenderId","MessageData",
// "message":{every property},"files":[{"name","exists","size"}]}; every message
// that came back through the failed-delivery callback is appended to
// "<dir>/failed" in the same form. The second callback writes the event
// "second <type>".
//
// Once the agent has registered it, it takes the file "<dir>/send.<its
// manifest id>" every 50 ms (renaming it, so that each file is sent once)
// and handles each line:
//   ids                  writes the event "ids agent=<GetAgentDeviceId>
//                        ams=<GetAmsDeviceId>"
//   <MessageId> <MessageType> <MessageData> [<key>=<value> ...]
//                        sends a message made with CreateMessage for a local
//                        peer, "AgentService" unless "RecipientId=" names
//                        another, or for the server with "to=server"; a
//                        MessageId of "-" keeps the one the API made; the key
//                        "Attachment" attaches the file at the path (kept
//                        after the send), any other key is set as a
//                        property. Values are "-" for empty text,
//                        "hex:<bytes in hex>" or the text itself. Writes
//                        "sent <MessageId>".
// It also writes "config <marker>" whenever its configuration is processed
// (the value of "configuration.probe.marker", "-" when none), "level <n>"
// whenever the process logger's level changes, "exit" when its loop has
// ended and "failed: <text>" when the loop could not run.
#include <unistd.h>

#include <atomic>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/filesystem.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "AsyncRpcCommon/message/AgentMessage.h"
#include "core/text/rjson.h"
#include "plugin-api/ConfigReader.h"
#include "plugin-api/Logger.h"
#include "plugin-api/Message.h"
#include "plugin-api/Plugin.h"
#include "probe_records.h"

namespace {

std::string g_dir;
zvtest::ProbeFlags g_mode;

void Event(const std::string& text) {
    zvtest::AppendEvent(g_dir, text);
}

void RecordMessage(const std::string& file, const zv::agent::Message& message) {
    auto properties = zv::rjson::object();
    for (const auto& entry : message.GetAgentMessage().GetMap()) {
        properties.add(entry.first, entry.second);
    }
    auto files = zv::rjson::array();
    for (const auto& attached : message.GetFiles()) {
        const std::string name = attached.GetFileName();
        boost::system::error_code ec;
        const bool exists = boost::filesystem::exists(name, ec);
        const std::uint64_t size = exists ? boost::filesystem::file_size(name, ec) : 0;
        files.push_back(zv::rjson::object()
                            .add("name", name)
                            .add("exists", exists)
                            .add("size", ec ? std::uint64_t{0} : size));
    }
    auto record = zv::rjson::object();
    record.add("pid", std::to_string(::getpid()))
        .add("type", message.GetMessageType())
        .add("SenderId", message.GetSenderId())
        .add("MessageData", message.GetMessageData())
        .add("message", properties)
        .add("files", files);
    zvtest::AppendRecordLine(g_dir, file, record.write());
}

void ReadCommandFile(zv::agent::Plugin& plugin) {
    if (g_dir.empty()) return;
    std::ifstream in(g_dir + "/command");
    std::string line;
    if (!in || !std::getline(in, line)) return;
    boost::trim(line);
    if (line == "quit") {
        plugin.Stop();
    } else {
        g_mode.Set(line);
    }
}

std::string OrDash(const std::string& text) {
    return text.empty() ? std::string("-") : text;
}

void SendLine(zv::agent::Plugin& plugin, const std::vector<std::string>& words) {
    std::string recipient = "AgentService";
    bool toServer = false;
    std::vector<std::pair<std::string, std::string>> properties;
    std::vector<std::string> attachments;
    for (std::size_t i = 3; i < words.size(); ++i) {
        const auto eq = words[i].find('=');
        if (eq == std::string::npos) continue;
        const std::string key = words[i].substr(0, eq);
        const std::string value = zvtest::PayloadText(words[i].substr(eq + 1));
        if (key == "RecipientId") {
            recipient = value;
        } else if (key == "to") {
            toServer = value == "server";
        } else if (key == "Attachment") {
            attachments.push_back(value);
        } else {
            properties.emplace_back(key, value);
        }
    }
    std::int32_t unused = 0;
    zv::agent::MessagePtr message = toServer ? plugin.CreateMessage(words[1], recipient)
                                             : plugin.CreateMessage(words[1], unused, recipient);
    if (words[0] != "-") message->GetAgentMessage().SetMessageId(words[0]);
    message->SetMessageData(zvtest::PayloadText(words[2]));
    for (const auto& property : properties) {
        message->GetAgentMessage().Set(property.first, property.second);
    }
    for (const auto& path : attachments) message->GetFiles().emplace_back(path);
    const std::string id = message->GetMessageId();
    plugin.Send(message);
    Event("sent " + id);
}

// Handles the lines of the send file, if there is one.
void SendScripted(zv::agent::Plugin& plugin, const std::string& pluginId) {
    if (g_dir.empty() || pluginId.empty()) return;
    for (std::string line : zvtest::TakeLines(g_dir + "/send." + pluginId)) {
        boost::trim(line);
        std::vector<std::string> words;
        boost::split(
            words, line, [](char c) { return c == ' '; }, boost::token_compress_on);
        try {
            if (words.size() == 1 && words[0] == "ids") {
                Event("ids agent=" + OrDash(plugin.GetAgentDeviceId()) +
                      " ams=" + OrDash(plugin.GetAmsDeviceId()));
            } else if (words.size() >= 3) {
                SendLine(plugin, words);
            }
        } catch (const std::exception& e) {
            Event(std::string("send failed: ") + e.what());
        }
    }
}

// The first message callback: records the message and does what the mode
// asks for its type.
bool FirstCallback(zv::agent::Plugin& plugin, std::string& pluginId,
                   const zv::agent::MessagePtr& message) {
    const std::string type = message->GetMessageType();
    if (!g_mode.Has("norecord")) RecordMessage("messages", *message);
    // Its own id, for the send file: the registration names it.
    if (type == "infraRegisterPlugin" && pluginId.empty()) {
        pluginId = message->GetRecipientId();
    }
    if (g_mode.Has("keep:" + type)) {
        for (auto& file : message->GetFiles()) file.SetDeleteOnClose(false);
    }
    if (g_mode.Has("throw:" + type))
        throw std::runtime_error("the test plug-in throws for " + type);
    if (g_mode.Has("true:" + type)) {
        Event("took " + type);
        return true;
    }
    if (g_mode.Has("answer:" + type) && !message->IsResponse()) {
        zv::agent::MessagePtr response = plugin.CreateResponse(message);
        response->SetMessageData(
            zv::rjson::object().add("answeredBy", "api_test_plugin").add("type", type).write());
        plugin.Send(response);
        Event("answered " + type);
        return true;
    }
    return false;
}

void OnConfig(ywAsyncRpcCommon::CMapXml& document) {
    zv::agent::ConfigReader reader(document);
    zv::agent::ConfigReader::Section section;
    const bool found = reader.GetSection("probe", section) && section.count("marker") != 0;
    Event("config " + (found ? OrDash(section["marker"]) : std::string("-")));
}

}  // namespace

int main(int argc, char** argv) {
    zv::agent::Plugin plugin(argc, argv);
    std::string mode;
    plugin.GetArgument("probe_dir", g_dir);
    plugin.GetArgument("probe", mode);
    g_mode.Set(mode);
    {
        std::ostringstream start;
        for (int i = 0; i < argc; ++i) start << "argv[" << i << "]=" << argv[i] << "\n";
        std::ofstream out(g_dir + "/" + std::to_string(::getpid()) + ".txt", std::ios::app);
        out << start.str();
    }
    ReadCommandFile(plugin);
    Event("start");

    // Written by the registration's dispatch, read by the poller once the
    // dispatch is over.
    std::mutex idLock;
    std::string pluginId;
    plugin.AddMessageCallback([&](zv::agent::MessagePtr message) {
        std::lock_guard<std::mutex> lock(idLock);
        return FirstCallback(plugin, pluginId, message);
    });
    plugin.AddMessageCallback([](zv::agent::MessagePtr message) {
        Event("second " + message->GetMessageType());
        return false;
    });
    plugin.AddMessageFailedCallback([](zv::agent::MessagePtr message) {
        RecordMessage("failed", *message);
        return !g_mode.Has("failfalse");
    });
    plugin.AddConfigCallback(&OnConfig);
    zv::agent::Logger logger;
    logger.AddLevelCallback([](int level) { Event("level " + std::to_string(level)); });

    std::atomic<bool> ended{false};
    std::thread poller([&] {
        while (!ended) {
            ReadCommandFile(plugin);
            std::string id;
            {
                std::lock_guard<std::mutex> lock(idLock);
                id = pluginId;
            }
            SendScripted(plugin, id);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    int status = 0;
    try {
        plugin.Run();
    } catch (const std::exception& e) {
        Event(std::string("failed: ") + e.what());
        status = 2;
    }
    ended = true;
    poller.join();
    Event("exit");
    return status;
}
