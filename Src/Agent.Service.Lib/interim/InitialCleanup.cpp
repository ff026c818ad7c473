// Stand-in, replaced when the start-up clean-up of working files is built
// (agent program II): the clean-up is queued on the worker pool as it will
// be, but deletes nothing.
#include <memory>

#include "Agent.Service.Lib/TaskExecuter.h"
#include "core/host/directories.h"
#include "core/logging/logsite.h"
#include "core/threading/IThreadpool.h"

void TaskExecuter::InitialCleanup() {
    const utf_string folder = zv::directories::GetTempDirectory();
    SubmitWork(std::make_shared<ywCore::ThreadWorkFunc_t>(
        "InitialCleanup", [this, folder](ywCore::event_handle_t) { TempFilesCleanup(folder); }));
}

void TaskExecuter::TempFilesCleanup(const utf_string& folder) {
    YW_LOG_INFO << "clean-up of working files in [" << folder << "] is not built yet";
}
