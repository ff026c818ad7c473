// "AgentRestart": the agent program started again in its one-shot restart
// mode, detached from this program so that it outlives the agent's stop.
#include <boost/algorithm/string/predicate.hpp>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

#include "Agent.Discovery.Plugin/AgentRequestPaths.h"
#include "Agent.Discovery.Plugin/MessageHandler.h"
#include "core/errors/BasicException.h"
#include "core/host/directories.h"
#include "core/logging/logsite.h"
#include "core/text/JsonMembers.h"
#include "netsys/ProcessCreation.h"

namespace {

constexpr double kDefaultRestartSeconds = 30;
constexpr DWORD kRestartRefused = 13;

// The number as a text stream writes a double by default (30, 12.5,
// 1.23457e+06), whatever the process's locale.
std::string DefaultDoubleText(double value) {
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << value;
    return text.str();
}

// One shell word that a shell takes literally; only shown in the log, the
// program itself runs from an argument vector.
std::string RestartShellWord(const std::string& text) {
    std::string word = "'";
    for (const char c : text) {
        if (c == '\'') {
            word += "'\\''";
        } else {
            word += c;
        }
    }
    return word + "'";
}

std::string HexCode(DWORD code) {
    std::ostringstream text;
    text << std::hex << code;
    return text.str();
}

}  // namespace

bool MessageHandler::HandleAgentRestart(zv::agent::MessagePtr message) {
    if (message->IsResponse()) return false;

    const utf_string registered = zvDiscovery::RegisteredAgentPath();
    utf_string agentPath = registered;
    double totalSeconds = kDefaultRestartSeconds;
    const utf_string data = message->GetMessageData();
    if (!data.empty()) {
        zv::rjson request = zv::rjson::parse(data);
        if (!request.is_object()) throw zv::basic_exception<std::string>("Not an object");
        if (request.has("timeout_s")) {
            totalSeconds = ywCore::GetOrAddJsonMember(request, "timeout_s").to_number<double>();
        }
        if (request.has("AgentPath")) {
            agentPath = ywCore::GetOrAddJsonMember(request, "AgentPath").to_string();
        }
    }

    DWORD code = kRestartRefused;
    utf_string text;
    if (!zvDiscovery::IsAgentProgram(agentPath, registered)) {
        text = zvDiscovery::NotAgentProgramText(agentPath, registered);
        YW_LOG_ERROR << text;
    } else {
        // The program that runs is the one the agent registered: the path
        // from the request only had to name it.
        const std::string totalTime = DefaultDoubleText(totalSeconds);
        const std::vector<std::string> arguments{"logfile=true", "restart=true", "Delay_s=30",
                                                 "TotalTime_s=" + totalTime};
        std::string options;
        for (const auto& argument : arguments) options += " " + argument;
        YW_LOG_INFO << "exe path [" << registered << "], command line options '" << options << "'";
        YW_LOG_INFO << "Executing [" << RestartShellWord(registered) + " " + options << "]";
        code = ywnetsys::ExecuteProcessDetached(
            registered, arguments, zv::directories::GetChildWorkingDirectory(nullptr), true);
        text = code == 0 ? utf_string("restart watchdog process was started.")
                         : "executing command [" + registered + "], parameters[" + options +
                               "], failed with error code [0x" + HexCode(code) + "]";
        YW_LOG_WARN << text;
    }

    zv::rjson answer = zv::rjson::object();
    answer.add("errorCode", static_cast<std::int32_t>(static_cast<std::uint32_t>(code)));
    answer.add("errorMessage", text);
    const utf_string answerText = ywCore::JsonToString(answer);
    zv::agent::MessagePtr response = m_plugin.CreateResponse(message);
    response->SetMessageData(answerText);

    // The agent asks itself through the router; an answer to its own
    // endpoint would only come back here.
    const bool send =
        !boost::iequals(response->GetTargetEndpointId(), response->GetSourceEndpointId());
    YW_LOG_VERBOSE << "returns send response flag [" << (send ? 1 : 0) << "], response ["
                   << answerText << "]";
    if (send) SendMessage(response);
    return true;
}
