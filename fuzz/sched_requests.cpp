// The server's scheduler requests ("AddJob", "UpdateJob", "RemoveJob",
// "RemoveJobs", "Clear", "CancelJob") and the answers to the engine's
// "ProcessFinishedJobs", handed to a running scheduler as the job engine's
// message handler hands them, over a job store in a folder of this process.
// Nothing is executed: the plug-ins root holds no job type, so every job
// that becomes due fails to start (and is reported as a failed execution),
// and the engine's requests go nowhere.
//
// One record a line: the message type, a tab, the message data, and
// optionally a tab and the "ResponseTo" (a response; otherwise a request).
// "$0" to "$9" in the data and the "ResponseTo" stand for the identifiers
// the run's "AddJob" answers gave, in order. Each run starts with no job
// and no pending result.
#include <unistd.h>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/replace.hpp>
#include <boost/filesystem/operations.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "AsyncRpcCommon/message/AgentMessage.h"
#include "core/errors/BasicException.h"
#include "core/errors/ErrorText.h"
#include "core/text/rjson.h"
#include "fuzz_support.h"
#include "jobengine/agent/JobEngineConfiguration.h"
#include "jobengine/agent/RequestSender.h"
#include "jobengine/sched/JobScheduler.h"
#include "jobengine/store/ScheduledJobStore.h"

namespace {

using zvfuzz::Require;

constexpr std::size_t kMostRecords = 64;
const char* const kServedTypes[] = {"ProcessFinishedJobs", "AddJob",    "RemoveJobs", "CancelJob",
                                    "RemoveJob",           "UpdateJob", "Clear"};

// The store and the running scheduler, made at the first run: the engine's
// configuration is made from within the engine's folder of an empty
// plug-ins root, as the program is started from its own folder.
struct Engine {
    Engine() : folder("zvfuzz-sched") {
        const std::string engineFolder = folder / "plugins/jobengine";
        boost::filesystem::create_directories(engineFolder);
        const boost::filesystem::path here = boost::filesystem::current_path();
        boost::filesystem::current_path(engineFolder);
        static_cast<void>(JobEngine::JobEngineConfiguration::instance());
        boost::filesystem::current_path(here);
        JobEngine::SetRequestSender([](ywAsyncRpcCommon::AgentMessage_t&) {});
        Require(store.SetSecret(std::string(64, 'A')));
        Require(store.Open(folder / "jobs.db", false, false));
        scheduler = std::make_unique<JobEngine::JobScheduler>(store);
        scheduler->InitPerformanceCounters(false);
        scheduler->Start();
        Require(scheduler->GetState() == JobEngine::JobScheduler::State::RUNNING);
    }

    // No job and no pending result is left for the next run.
    void Reset() {
        for (const auto& job : store.EnumerateScheduledJobs()) scheduler->RemoveJob(job->JobID);
        auto& results = scheduler->results_manager();
        for (const auto& pending : results.pending())
            results.acknowledge_result(pending.first, false);
    }

    zvfuzz::ScratchFolder folder;
    JobEngine::ScheduledJobStore store;
    std::unique_ptr<JobEngine::JobScheduler> scheduler;
};

bool IsServed(const std::string& type) {
    for (const char* name : kServedTypes) {
        if (boost::algorithm::iequals(type, name)) return true;
    }
    return false;
}

std::string WithIds(std::string text, const std::vector<std::string>& ids) {
    for (std::size_t i = 0; i < ids.size() && i < 10; ++i) {
        boost::algorithm::replace_all(text, "$" + std::to_string(i), ids[i]);
    }
    return text;
}

// Every answer is one of the two statuses, and an error carries a body
// that parses whatever text it holds.
void CheckAnswer(const ywAsyncRpcCommon::AgentMessage_t& answer) {
    const std::string status = answer.GetResponseStatus();
    if (status == "ValidResponse") return;
    Require(status == "ErrorProcessingRequest");
    try {
        const zv::rjson body = zv::rjson::parse(answer.GetMessageData());
        Require(body.at("Message").is_string());
    } catch (const zv::basic_exception<std::string>&) {
        Require(false);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Engine engine;
    const auto records = zvfuzz::Records(data, size);
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < records.size() && i < kMostRecords; ++i) {
        const std::string& type = zvfuzz::Field(records[i], 0);
        const std::string responseTo = WithIds(zvfuzz::Field(records[i], 2), ids);
        ywAsyncRpcCommon::AgentMessage_t message;
        message.SetMessageType(type);
        message.SetMessageData(WithIds(zvfuzz::Field(records[i], 1), ids));
        if (!responseTo.empty()) message.SetResponseTo(responseTo);
        ywAsyncRpcCommon::AgentMessage_t answer;
        answer.SetResponseStatus("ValidResponse");
        bool respond = responseTo.empty();
        const bool handled = engine.scheduler->HandleSchedulerMessage(message, answer, respond);
        Require(handled == IsServed(type));
        if (!handled) continue;
        CheckAnswer(answer);
        const std::string reply = answer.GetMessageData();
        if (boost::algorithm::iequals(type, "AddJob") &&
            answer.GetResponseStatus() == "ValidResponse") {
            // The new job's identifier as a JSON string.
            Require(reply.size() == 38 && reply.front() == '"' && reply.back() == '"');
            ids.push_back(reply.substr(1, 36));
        }
    }
    engine.Reset();
    return 0;
}
