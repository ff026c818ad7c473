#pragma once
// The execution engine's test set-up: a plug-ins root of the test's own with
// job types declared in "JobEngineConfiguration.json" files, an engine made
// over it, and a recorder of the results callback. Children still running
// at the end are ended and reaped.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/errors/ErrorText.h"
#include "jobengine/agent/JobEngineConfiguration.h"
#include "jobengine/exec/JobExecutionEngine.h"
#include "jobengine/records/JobDescription.h"
#include "jobengine/tests/configuration_support.h"
#include "log_capture.h"
#include "netsys/ProcessRegistry.h"
#include "temp_folder.h"

namespace exectest {

struct Result {
    zv::uuid::uuid_t exec_id{};
    int exit_code = 0;
    std::string std_out;
    std::string std_err;
    JobEngine::JobStreamOverflow overflow;
};

// Records every results call; the calls may block while the test holds
// them.
class ResultsRecorder {
public:
    void install(JobEngine::PollFdManager& poll) {
        poll._results_proc_func = [this](const zv::uuid::uuid_t& id, int code,
                                         const std::string& out, std::string err,
                                         const JobEngine::JobStreamOverflow& overflow) {
            std::unique_lock<std::mutex> lock(m_lock);
            m_results.push_back(Result{id, code, out, std::move(err), overflow});
            m_changed.notify_all();
            m_changed.wait(lock, [this] { return !m_hold; });
        };
    }
    // True once n results have arrived within the deadline.
    bool wait_for(std::size_t n, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, deadline, [&] { return m_results.size() >= n; });
    }
    std::vector<Result> results() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_results;
    }
    // While held, each call waits inside the callback.
    void hold(bool held) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_hold = held;
        m_changed.notify_all();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Result> m_results;
    bool m_hold = false;
};

class EngineTest : public zvtest::FreshLogCaptureTest {
protected:
    void SetUp() override {
        zvtest::FreshLogCaptureTest::SetUp();
        boost::filesystem::create_directories(engine_folder());
    }
    void TearDown() override {
        recorder.hold(false);
        engine.reset();
        // Whatever a failed test left running.
        ywnetsys::ProcessRegistry::instance()->cleanup(200, 2000);
        // The registry's monitor logs until it is stopped: it stops before
        // the captured log goes away with the test.
        ywnetsys::ProcessRegistry::destroy();
        JobEngine::JobEngineConfiguration::ResetForTests();
        zvtest::FreshLogCaptureTest::TearDown();
    }

    std::string plugins_root() const {
        return boost::filesystem::canonical(root.path()).string() + "/plugins";
    }
    std::string engine_folder() const { return root.str("plugins/jobengine"); }
    // Declares one job type of the plug-in folder: /bin/sh with the script.
    std::string declare_shell(const std::string& folder, const std::string& type,
                              const std::string& script) {
        return declare(folder, "{\"JobTypes\":{\"" + type +
                                   "\":{\"command\":\"/bin/sh\",\"args\":[\"-c\"," +
                                   quoted(script) + "]}}}");
    }
    // The folder's job-type file; the folder's canonical path.
    std::string declare(const std::string& folder, const std::string& json) {
        const auto path = root.path() / "plugins" / folder;
        boost::filesystem::create_directories(path);
        zvtest::WriteFile((path / "JobEngineConfiguration.json").string(), json);
        return boost::filesystem::canonical(path).string();
    }
    // Makes the engine as the job-engine program would, from its own folder
    // below the plug-ins root, with the results recorded.
    void start_engine(const JobEngine::JobExecutionEngine::Options& options = {}) {
        ASSERT_NO_FATAL_FAILURE(zvtest::MakeEngineConfigurationIn(engine_folder()));
        engine = std::make_unique<JobEngine::JobExecutionEngine>(options);
        recorder.install(engine->poll_manager());
    }
    // Starts an execution of the job type with the time-out (0: none); its
    // id.
    zv::uuid::uuid_t submit(const std::string& type, std::int64_t timeout = 0) {
        JobEngine::JobDescription description;
        description.JobType = type;
        description.Timeout = timeout;
        const auto id = zv::uuid::Generate();
        engine->SubmitJob(id, description);
        return id;
    }
    JobEngine::ChildStatus wait_ended(
        const zv::uuid::uuid_t& id, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (engine->GetChildStatus(id).state() != JobEngine::ChildStatus::kStateEnded &&
               std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return engine->GetChildStatus(id);
    }
    static std::string quoted(const std::string& text) {
        std::string json = "\"";
        for (const char c : text) {
            if (c == '"' || c == '\\') json += '\\';
            json += c;
        }
        return json + "\"";
    }
    static std::string prefix(const zv::uuid::uuid_t& id) {
        return "ExecID[" + zv::uuid::to_string(id) + "]";
    }

    zvtest::TempFolder root{"zv-exec"};
    ResultsRecorder recorder;
    std::unique_ptr<JobEngine::JobExecutionEngine> engine;
};

}  // namespace exectest
