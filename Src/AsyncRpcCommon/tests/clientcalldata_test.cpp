// The client call's user data and completion event.
#include "AsyncRpcCommon/exchange/ClientCallData.h"

#include <gtest/gtest.h>

#include <thread>

#include "log_capture.h"

namespace {

using namespace ywAsyncRpcCommon;

class ClientCallData : public zvtest::FreshLogCaptureTest {};

TEST_F(ClientCallData, WaitReportsTimeOutUntilTheEventIsSet) {
    ClientCallDataEvent_t call;
    EXPECT_EQ(call.WaitEvent(0), 258u);
    EXPECT_EQ(
        zvtest::TakeLogTexts(),
        (std::vector<std::string>{"waiting [0] ms", "WaitForSingleObject() returned [258] : " +
                                                        ywCore::GetErrorMessage(258)}));

    std::thread waiter([&] { EXPECT_EQ(call.WaitEvent(INFINITE), 0u); });
    call.GetEvent().set();
    waiter.join();
    EXPECT_EQ(call.WaitEvent(0), 0u);
    EXPECT_EQ(call.WaitEvent(5), 0u);
    EXPECT_TRUE(zvtest::AnyLogContains("WaitForSingleObject() returned [0], event was signaled"));
}

TEST_F(ClientCallData, RecordAndUserData) {
    ClientCallDataEvent_t call;
    ClientCallRecord_t record{7, 8, 9};
    call.GetCallRecord(record);
    EXPECT_EQ(record.first, 0u);
    EXPECT_EQ(record.middle, 1u);
    EXPECT_EQ(record.last, 0u);

    EXPECT_EQ(call.GetUserData(), nullptr);
    const auto data = std::make_shared<int>(3);
    call.SetUserData(data);
    EXPECT_EQ(call.GetUserData(), data);
    // Setting the held pointer again keeps it.
    call.SetUserData(call.GetUserData());
    EXPECT_EQ(call.GetUserData(), data);
    EXPECT_EQ(data.use_count(), 2);
}

}  // namespace
