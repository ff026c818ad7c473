#pragma once
// The fixture of the client-loop tests: a client processor, a started server
// processor and a loop between them on a pool of its own, with the log
// captured.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <memory>

#include "app_data.h"
#include "clientloop_test_support.h"
#include "core/host/directories.h"
#include "log_capture.h"
#include "temp_folder.h"
#include "wait_until.h"

namespace looptest {

inline const zvtest::TempFolder& AppData() {
    return zvtest::ProcessAppData();
}

// A client processor, a started server processor, and a loop between them
// on a pool of its own.
class LoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        AppData();
        ywCore::logger::destroy();
        zvtest::StartLogCapture(0x1F);
        server.Start();
        pool.start();
    }
    void TearDown() override {
        if (loop) loop->RequestStop(false);
        pool.shutdown(5000);
        client.Stop(1000);
        server.Stop(5000);
        ywCore::logger::destroy();
    }

    void Run() { pool.submitwork(ywCore::threadwork_ptr_t(loop)); }
    // Waits until the loop's work has run to its end.
    bool WaitFinished(std::chrono::milliseconds deadline = std::chrono::milliseconds(5000)) {
        return ywCore::WaitForSingleEvent(loop->GetCompletionEvent(),
                                          static_cast<DWORD>(deadline.count())) == 0;
    }

    Journal journal;
    ywAsyncRpcCommon::ClientQueueProcessorImpl client{"ClientQP"};
    ServerQueueProcessorImpl server{"ServerQP", 1, 4, 1000};
    ywCore::ThreadpoolDynamic pool{"LoopPool", 1, 2, 16, nullptr};
    std::shared_ptr<TestLoop> loop = std::make_shared<TestLoop>(client, server, journal);
};

}  // namespace looptest
