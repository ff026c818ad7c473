#include "LineCommands.h"

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "AsyncRpcCommon/data/MemoryData.h"
#include "AsyncRpcCommon/processors/ServerQueueProcessorImpl.h"
#include "HubTasks.h"
#include "TestHub.h"
#include "TestProxy.h"

namespace zvtesthub {

namespace {

// The words after the first `skip`, joined by single blanks.
std::string Rest(const std::vector<std::string>& words, std::size_t skip) {
    std::string rest;
    for (std::size_t i = skip; i < words.size(); ++i) {
        if (!rest.empty()) rest += ' ';
        rest += words[i];
    }
    return rest;
}

void Need(const std::vector<std::string>& words, std::size_t count) {
    if (words.size() < count) throw std::invalid_argument("missing arguments for " + words[0]);
}

int Number(const std::string& word) {
    std::size_t used = 0;
    int value = -1;
    try {
        value = std::stoi(word, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used == 0 || used != word.size() || value < 0) {
        throw std::invalid_argument("not a number: " + word);
    }
    return value;
}

// A scripted action from the words; throws for anything else.
Action ActionOf(const std::vector<std::string>& words) {
    const std::string& verb = words[0];
    if (verb == "reply") {
        Need(words, 3);
        return Action::Reply(PayloadOf(words[1]), PayloadOf(words[2]));
    }
    if (verb == "empty") return Action::Empty();
    if (verb == "silent") return Action::Silence();
    if (verb == "echo") return Action::EchoCall();
    if (verb == "late") {
        Need(words, 4);
        return Action::Late(std::chrono::milliseconds(Number(words[1])), PayloadOf(words[2]),
                            PayloadOf(words[3]));
    }
    if (verb == "text") return Action::TextFrame(Rest(words, 1));
    if (verb == "raw") {
        Need(words, 2);
        return Action::RawFrame(FromHex(words[1]));
    }
    if (verb == "close") {
        Need(words, 2);
        return Action::CloseWith(static_cast<std::uint16_t>(Number(words[1])), Rest(words, 2));
    }
    throw std::invalid_argument("unknown command: " + verb);
}

// Sets the key of a "<key>=<payload>" word.
void SetPair(ywAsyncRpcCommon::CPropertyMap& map, const std::string& word) {
    const auto equal = word.find('=');
    if (equal == std::string::npos || equal == 0) {
        throw std::invalid_argument("not a key=value pair: " + word);
    }
    map.Set(word.substr(0, equal), PayloadOf(word.substr(equal + 1)));
}

// The map of the "<key>=<payload>" words after the first `skip`.
ywAsyncRpcCommon::CPropertyMap MapOf(const std::vector<std::string>& words, std::size_t skip) {
    ywAsyncRpcCommon::CPropertyMap map;
    for (std::size_t i = skip; i < words.size(); ++i) SetPair(map, words[i]);
    return map;
}

// An unsigned 64-bit decimal number.
DWORD Code(const std::string& word) {
    std::size_t used = 0;
    DWORD value = 0;
    try {
        if (!word.empty() && word[0] != '-' && word[0] != '+') value = std::stoul(word, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used == 0 || used != word.size()) throw std::invalid_argument("not a code: " + word);
    return value;
}

// "provision-reply result [<key>=<payload>...]", "name <name> [...]",
// "error <code> [message...]" or "none".
ProvisionReply ProvisionReplyOf(const std::vector<std::string>& words) {
    Need(words, 2);
    ProvisionReply reply;
    const std::string& kind = words[1];
    if (kind == "result") {
        reply.map = MapOf(words, 2);
    } else if (kind == "name") {
        Need(words, 3);
        reply.name = words[2];
        reply.map = MapOf(words, 3);
    } else if (kind == "error") {
        Need(words, 3);
        reply.kind = ProvisionReply::Kind::Error;
        reply.name = "ProvisionError";
        reply.code = Code(words[2]);
        reply.message = Rest(words, 3);
    } else if (kind == "none") {
        reply.kind = ProvisionReply::Kind::Nothing;
    } else {
        throw std::invalid_argument("unknown provisioning reply: " + kind);
    }
    return reply;
}

// The items of "provision-task": "map" opens a map that takes the
// "<key>=<payload>" words after it, "file <name>=<path>" is a file; a
// "Timeout_ms=<ms>" before the first item sets the wait.
std::vector<ProvisionItem> ProvisionItemsOf(const std::vector<std::string>& words, std::size_t skip,
                                            int& timeoutMs) {
    std::vector<ProvisionItem> items;
    for (std::size_t i = skip; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word == "map") {
            items.push_back(ProvisionItem::Map(ywAsyncRpcCommon::CPropertyMap()));
        } else if (word == "file") {
            if (i + 1 >= words.size()) throw std::invalid_argument("missing name=path for file");
            const std::string& pair = words[++i];
            const auto equal = pair.find('=');
            if (equal == std::string::npos || equal == 0 || equal + 1 == pair.size()) {
                throw std::invalid_argument("not a name=path pair: " + pair);
            }
            items.push_back(ProvisionItem::File(pair.substr(0, equal), pair.substr(equal + 1)));
        } else if (items.empty() && word.compare(0, 11, "Timeout_ms=") == 0) {
            timeoutMs = Number(word.substr(11));
        } else if (!items.empty() && !items.back().isFile) {
            SetPair(items.back().map, word);
        } else {
            throw std::invalid_argument("not part of a map: " + word);
        }
    }
    if (items.empty()) throw std::invalid_argument("nothing to send");
    return items;
}

HubTasks& TasksOf(HubTasks* tasks) {
    if (tasks == nullptr) throw std::invalid_argument("the hub runs without tasks");
    return *tasks;
}

bool NextValue(const std::vector<std::string>& arguments, std::size_t& i, std::string& value,
               std::string& error) {
    if (i + 1 >= arguments.size()) {
        error = "missing value for " + arguments[i];
        return false;
    }
    value = arguments[++i];
    return true;
}

}  // namespace

std::vector<std::string> Words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    std::string word;
    while (in >> word) words.push_back(word);
    return words;
}

std::string PayloadOf(const std::string& word) {
    if (word == "-") return std::string();
    if (word.compare(0, 4, "hex:") == 0) return FromHex(word.substr(4));
    return word;
}

bool ParseHubArguments(const std::vector<std::string>& arguments, HubOptions& options,
                       std::string& error) {
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& name = arguments[i];
        std::string value;
        if (name == "--ipv6") {
            options.ipv6 = true;
        } else if (name == "--queue") {
            options.mode = HubMode::Queue;
        } else if (name == "--tasks") {
            options.mode = HubMode::Queue;
            options.tasks = true;
        } else if (name == "--provision") {
            options.mode = HubMode::Queue;
            options.tasks = true;
            options.requireClientCertificate = false;
        } else if (name == "--tls11-only") {
            options.versions = TlsVersions::Tls11Only;
        } else if (name == "--tls13-only") {
            options.versions = TlsVersions::Tls13Only;
        } else if (name == "--no-register-answer") {
            options.answerRegister = false;
        } else if (name == "--cert" || name == "--key" || name == "--ca" || name == "--server-id" ||
                   name == "--protocol" || name == "--ciphers" || name == "--hold-ms" ||
                   name == "--port") {
            if (!NextValue(arguments, i, value, error)) return false;
            if (name == "--cert") options.certificateChainFile = value;
            if (name == "--key") options.privateKeyFile = value;
            if (name == "--ca") options.clientCaFile = value;
            if (name == "--server-id") options.serverId = value;
            if (name == "--protocol") options.protocol = value;
            if (name == "--ciphers") options.cipherList = value;
            if (name == "--port") {
                try {
                    const auto port = Number(value);
                    if (port < 0 || port > 65535) throw std::out_of_range(value);
                    options.port = static_cast<std::uint16_t>(port);
                } catch (const std::exception&) {
                    error = "not a port: " + value;
                    return false;
                }
            }
            if (name == "--hold-ms") {
                try {
                    options.holdTime = std::chrono::milliseconds(Number(value));
                } catch (const std::exception&) {
                    error = "not a number: " + value;
                    return false;
                }
            }
        } else {
            error = "unknown option: " + name;
            return false;
        }
    }
    if (options.certificateChainFile.empty() || options.privateKeyFile.empty() ||
        options.clientCaFile.empty()) {
        error = "--cert, --key and --ca are needed";
        return false;
    }
    return true;
}

bool ParseProxyArguments(const std::vector<std::string>& arguments, ProxyOptions& options,
                         std::string& error) {
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& name = arguments[i];
        if (name == "--ipv6") {
            options.ipv6 = true;
        } else if (name == "--user") {
            if (!NextValue(arguments, i, options.user, error)) return false;
        } else if (name == "--password") {
            if (!NextValue(arguments, i, options.password, error)) return false;
        } else {
            error = "unknown option: " + name;
            return false;
        }
    }
    return true;
}

std::string RunHubCommand(TestHub& hub, const std::string& line, bool& quit) {
    return RunHubCommand(hub, nullptr, line, quit);
}

std::string RunHubCommand(TestHub& hub, HubTasks* tasks, const std::string& line, bool& quit) {
    const auto words = Words(line);
    if (words.empty()) return "error empty command";
    const std::string& verb = words[0];
    try {
        bool done = true;
        if (verb == "quit") {
            quit = true;
        } else if (verb == "default") {
            Need(words, 2);
            hub.SetDefaultAction(
                ActionOf(std::vector<std::string>(words.begin() + 1, words.end())));
        } else if (verb == "push") {
            Need(words, 4);
            done = hub.Push(Number(words[1]), PayloadOf(words[2]), PayloadOf(words[3]));
        } else if (verb == "send-text") {
            Need(words, 2);
            done = hub.SendText(Number(words[1]), Rest(words, 2));
        } else if (verb == "send-raw") {
            Need(words, 3);
            done = hub.SendRaw(Number(words[1]), FromHex(words[2]));
        } else if (verb == "disconnect") {
            Need(words, 3);
            done = hub.Close(Number(words[1]), static_cast<std::uint16_t>(Number(words[2])),
                             Rest(words, 3));
        } else if (verb == "server-id") {
            Need(words, 2);
            hub.SetServerId(words[1]);
        } else if (verb == "hold") {
            Need(words, 2);
            hub.SetHoldTime(std::chrono::milliseconds(Number(words[1])));
        } else if (verb == "queue-send") {
            Need(words, 4);
            auto data = std::make_shared<ywAsyncRpcCommon::CMemoryData>(words[2]);
            const std::string bytes = PayloadOf(words[3]);
            data->GetBuffer().assign(bytes.begin(), bytes.end());
            hub.Processor().Send(words[1], data);
        } else if (verb == "agent-message") {
            Need(words, 2);
            HubTasks& hubTasks = TasksOf(tasks);
            auto message = MapOf(words, 2);
            int timeoutMs = 30000;
            if (message.Has("Timeout_ms")) {
                timeoutMs = Number(message.GetValue("Timeout_ms"));
                message.Erase("Timeout_ms");
            }
            std::vector<std::string> attachments;
            for (int n = 1;; ++n) {
                const std::string key = n == 1 ? "Attachment" : "Attachment" + std::to_string(n);
                if (!message.Has(key)) break;
                attachments.push_back(message.GetValue(key));
                message.Erase(key);
            }
            const std::string device = words[1] == "-" ? hubTasks.LastRegisteredDevice() : words[1];
            if (device.empty()) throw std::invalid_argument("no device has registered");
            return "ok agent-message " +
                   hubTasks.SendAgentMessage(device, message, std::chrono::milliseconds(timeoutMs),
                                             attachments);
        } else if (verb == "provision-task") {
            Need(words, 3);
            HubTasks& hubTasks = TasksOf(tasks);
            int timeoutMs = 30000;
            const auto items = ProvisionItemsOf(words, 2, timeoutMs);
            const std::string device = words[1] == "-" ? hubTasks.LastProvisionDevice() : words[1];
            if (device.empty())
                throw std::invalid_argument("no device has asked to be provisioned");
            return "ok provision-task " +
                   hubTasks.SendProvisionTask(device, items, std::chrono::milliseconds(timeoutMs));
        } else if (verb == "agent-install") {
            Need(words, 3);
            HubTasks& hubTasks = TasksOf(tasks);
            auto properties = MapOf(words, 3);
            int timeoutMs = 30000;
            if (properties.Has("Timeout_ms")) {
                timeoutMs = Number(properties.GetValue("Timeout_ms"));
                properties.Erase("Timeout_ms");
            }
            const std::string device = words[1] == "-" ? hubTasks.LastRegisteredDevice() : words[1];
            if (device.empty()) throw std::invalid_argument("no device has registered");
            return "ok agent-install " +
                   hubTasks.SendAgentInstall(device, words[2], properties,
                                             std::chrono::milliseconds(timeoutMs));
        } else if (verb == "provision-reply") {
            TasksOf(tasks).SetProvisionReply(ProvisionReplyOf(words));
        } else if (verb == "register-answer") {
            TasksOf(tasks).SetRegisterAnswer(MapOf(words, 1));
        } else {
            hub.Script(ActionOf(words));
        }
        return done ? "ok " + verb : "error no such open connection";
    } catch (const std::exception& e) {
        return std::string("error ") + e.what();
    }
}

}  // namespace zvtesthub
