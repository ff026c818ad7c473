// The scheduler's request protocol: which agent messages it serves, what
// each carries and how it is answered, and the error bodies, written as the
// server's framework serialises its exceptions.
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/replace.hpp>
#include <exception>
#include <locale>
#include <string>
#include <vector>

#include "AsyncRpcCommon/message/AgentMessage.h"
#include "core/logging/logger.h"
#include "core/logging/logsite.h"
#include "core/text/rjson.h"
#include "jobengine/records/JobDescription.h"
#include "jobengine/records/JsonValues.h"
#include "jobengine/records/SchedulerException.h"
#include "jobengine/sched/JobScheduler.h"
#include "jobengine/sched/UpdateJobRequest.h"

namespace JobEngine {

namespace {

const char* const kValidResponse = "ValidResponse";
const char* const kErrorProcessingRequest = "ErrorProcessingRequest";

// In the order they are tested.
const char* const kServedTypes[] = {"ProcessFinishedJobs", "AddJob",    "RemoveJobs", "CancelJob",
                                    "RemoveJob",           "UpdateJob", "Clear"};

const char* const kExceptionTemplate =
    "{\"$type\":\"System.Exception, mscorlib\",\"ClassName\":\"System.Exception\","
    "\"Message\":\"%1%\",\"Data\":null,\"InnerException\":null,\"HelpURL\":null,"
    "\"StackTraceString\":null,\"RemoteStackTraceString\":null,\"RemoteStackIndex\":0,"
    "\"ExceptionMethod\":null,\"HResult\":-2146233088,\"Source\":null,\"WatsonBuckets\":null}";

const char* const kJobNotFoundTemplate =
    "{\"$type\":\"Zorvik.JobEngine.JobNotFoundException, Zorvik.JobEngine\","
    "\"ClassName\":\"Zorvik.JobEngine.JobNotFoundException\","
    "\"Message\":\"The job '%1%' was not found\",\"Data\":null,\"InnerException\":null,"
    "\"HelpURL\":null,\"StackTraceString\":null,\"RemoteStackTraceString\":null,"
    "\"RemoteStackIndex\":0,\"ExceptionMethod\":null,\"HResult\":-2146233088,\"Source\":null,"
    "\"WatsonBuckets\":null,\"JobID\":\"%1%\"}";

bool same_type(const std::string& a, const char* b) {
    return boost::algorithm::iequals(a, b, std::locale());
}

// The text as the inside of a JSON string, so that every body parses
// whatever the inserted text holds.
std::string json_escaped(const std::string& text) {
    zv::rjson value;
    value.set_string(text);
    const std::string quoted = value.write();
    return quoted.substr(1, quoted.size() - 2);
}

std::string fill_template(const char* body, const std::string& text) {
    return boost::algorithm::replace_all_copy(std::string(body), "%1%", json_escaped(text));
}

zv::rjson parse_message_data(const std::string& text) {
    try {
        return zv::rjson::parse(text);
    } catch (const std::exception&) {
        throw SchedulerException("Unable to parse message data");
    }
}

std::string strip_quotes(const std::string& text) {
    if (text.empty() || text.front() != '"') return text;
    if (text.size() < 2) return std::string();
    return text.substr(1, text.size() - 2);
}

// Calls apply on every member named "Job" (compared byte for byte, as the
// readers take it); a container without one gets it, as null, first. The
// writer writes every member, so every one of that name must be made safe,
// not only the one the readers take.
template <class Apply>
void each_job_member(zv::rjson& container, Apply&& apply) {
    bool found = false;
    container.for_each_member([&](const std::string& name, zv::rjson member) {
        if (name != "Job") return;
        found = true;
        apply(member);
    });
    if (!found) {
        zv::rjson added = container.get_or_add("Job");
        apply(added);
    }
}

void remove_job_message_credentials(zv::rjson& container) {
    if (!container.is_object()) return;
    each_job_member(container, [](zv::rjson& job) {
        try {
            JobDescription::remove_credentials(job);
        } catch (const std::exception& e) {
            job.set_string("###-Couldn't redact credentials-###");
            YW_LOG_WARN << "Couldn't redact message logging: " << e.what();
        }
    });
}

// The log copy of a job request: every member named as a secret is masked
// wherever it stands (beside "Job", in nested options), then each job
// description as its own log copy is (its configuration text included).
void remove_request_credentials(zv::rjson& body, bool update) {
    redact_credentials(body);
    if (update && body.is_object()) {
        // Every schedule of the body is a container, so that a repeated
        // "Job" member cannot carry a credential into the log.
        each_job_member(body,
                        [](zv::rjson& container) { remove_job_message_credentials(container); });
    } else {
        remove_job_message_credentials(body);
    }
}

bool is_uuid_text(const std::string& text, zv::uuid::uuid_t& id) {
    try {
        id = zv::uuid::FromText(text);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void set_error(ywAsyncRpcCommon::AgentMessage_t& answer, const std::string& body) {
    answer.SetResponseStatus(kErrorProcessingRequest);
    answer.SetMessageData(body);
}

// The answer of a request whose only outcomes are done or failed.
void set_outcome(ywAsyncRpcCommon::AgentMessage_t& answer, const DALStatus& status) {
    if (status.code == DALStatus::kSuccess) {
        answer.SetResponseStatus(kValidResponse);
        answer.SetMessageData("");
    } else {
        set_error(answer, JobScheduler::make_exception_response(status.message));
    }
}

bool info_enabled() {
    return ::ywCore::logger::instance()->is_level_enabled(::ywCore::logger::info);
}

}  // namespace

std::string JobScheduler::make_exception_response(const std::string& message) {
    return fill_template(kExceptionTemplate, message);
}

std::string JobScheduler::make_job_not_found_response(const std::string& jobId) {
    return fill_template(kJobNotFoundTemplate, jobId);
}

bool JobScheduler::check_running(ywAsyncRpcCommon::AgentMessage_t& answer) {
    {
        std::lock_guard<std::mutex> lock(m_stateLock);
        if (m_state == State::RUNNING) return true;
    }
    set_error(answer, make_exception_response("JobEngine scheduler not running."));
    return false;
}

bool JobScheduler::HandleSchedulerMessage(const ywAsyncRpcCommon::AgentMessage_t& message,
                                          ywAsyncRpcCommon::AgentMessage_t& answer, bool& respond) {
    const std::string type = message.GetMessageType();
    const char* served = nullptr;
    for (const char* name : kServedTypes) {
        if (same_type(type, name)) {
            served = name;
            break;
        }
    }
    if (served == nullptr) return false;
    try {
        handle_message_type(served, message, answer, respond);
    } catch (const std::exception& e) {
        YW_LOG_ERROR << "Exception handling message of type " << type << ", reason: " << e.what();
        set_error(answer, make_exception_response(e.what()));
        respond = true;
    }
    return true;
}

void JobScheduler::handle_message_type(const std::string& type,
                                       const ywAsyncRpcCommon::AgentMessage_t& message,
                                       ywAsyncRpcCommon::AgentMessage_t& answer, bool& respond) {
    const std::string data = message.GetMessageData();
    if (type == "ProcessFinishedJobs") {
        YW_LOG_VERBOSE << "MessageData [" << data << " ]";
        const bool retry = !same_type(data, "true");
        m_results.acknowledge_response(message.GetResponseTo(), retry);
    } else if (type == "AddJob") {
        if (!check_running(answer)) return;
        zv::rjson body = parse_message_data(data);
        const ScheduledJob job = body.is_null() ? ScheduledJob() : ScheduledJob::from_json(body);
        if (info_enabled()) {
            remove_request_credentials(body, false);
            YW_LOG_INFO << "AddJob: " << body.write();
        }
        const zv::uuid::uuid_t id = AddJob(job);
        if (zv::uuid::IsNil(id)) {
            set_error(answer, make_exception_response("Add job failed"));
        } else {
            YW_LOG_INFO << "JobID[" << zv::uuid::to_string(id) << "]: new job added";
            answer.SetMessageData("\"" + zv::uuid::to_string(id) + "\"");
            answer.SetResponseStatus(kValidResponse);
        }
        respond = true;
    } else if (type == "RemoveJobs") {
        if (!check_running(answer)) return;
        YW_LOG_INFO << "RemoveJobs: removing multiple job ids";
        const zv::rjson wrapped = zv::rjson::parse("{ \"A\":" + data + "}");
        std::vector<zv::uuid::uuid_t> ids;
        for (const std::string& text : wrapped.at("A").to_vector()) {
            ids.push_back(zv::uuid::FromText(text));
        }
        set_outcome(answer, RemoveJobs(ids));
        respond = true;
    } else if (type == "CancelJob") {
        handle_jobid_request(answer, message,
                             [this](const zv::uuid::uuid_t& id) { return CancelJob(id); });
        respond = true;
    } else if (type == "RemoveJob") {
        handle_jobid_request(answer, message,
                             [this](const zv::uuid::uuid_t& id) { return RemoveJob(id); });
        respond = true;
    } else if (type == "UpdateJob") {
        if (!check_running(answer)) return;
        zv::rjson body = parse_message_data(data);
        const UpdateJobRequest request =
            body.is_null() ? UpdateJobRequest() : UpdateJobRequest::from_json(body);
        if (info_enabled()) {
            remove_request_credentials(body, true);
            YW_LOG_INFO << "UpdateJob: " << body.write();
            YW_LOG_INFO << "JobID[" << zv::uuid::to_string(request.JobId) << "]"
                        << (request.ExecuteImmediately ? 1 : 0);
        }
        const DALStatus status = UpdateJob(request.JobId, request.Job, request.ExecuteImmediately);
        if (status.code == DALStatus::kSuccess) {
            answer.SetResponseStatus(kValidResponse);
        } else if (status.code == DALStatus::kNotFound) {
            set_error(answer, make_job_not_found_response(zv::uuid::to_string(request.JobId)));
        } else {
            set_error(answer, make_exception_response(status.message));
        }
        respond = true;
    } else if (type == "Clear") {
        if (!check_running(answer)) return;
        const std::string jobNamespace = strip_quotes(data);
        YW_LOG_INFO << "Clearing jobs of namespace: " << jobNamespace;
        set_outcome(answer, Clear(jobNamespace));
        respond = true;
    }
}

bool JobScheduler::handle_jobid_request(
    ywAsyncRpcCommon::AgentMessage_t& answer, const ywAsyncRpcCommon::AgentMessage_t& message,
    const std::function<DALStatus(const zv::uuid::uuid_t&)>& operation) {
    if (!check_running(answer)) return true;
    const std::string text = strip_quotes(message.GetMessageData());
    YW_LOG_INFO << message.GetMessageType() << ": JobID[" << text << "]";
    zv::uuid::uuid_t id{};
    if (!is_uuid_text(text, id)) {
        set_error(answer, make_job_not_found_response(text));
        return true;
    }
    const DALStatus status = operation(id);
    if (status.code == DALStatus::kSuccess) {
        answer.SetMessageData("");
        answer.SetResponseStatus(kValidResponse);
    } else if (status.code == DALStatus::kNotFound) {
        set_error(answer, make_job_not_found_response(zv::uuid::to_string(id)));
    } else {
        set_error(answer, make_exception_response(status.message));
    }
    return true;
}

}  // namespace JobEngine
