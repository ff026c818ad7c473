// The session table: ids without regard to case, touches, filters, expiry.
#include <gtest/gtest.h>

#include <set>

#include "AsyncRpcCommon/sessions/EasySessionMgr.h"
#include "rpc_test_support.h"

namespace {

using namespace ywAsyncRpcCommon;
using rpctest::Failure;

using Record = TEasySessionData<long>;

class SessionManager : public zvtest::FreshLogCaptureTest {};

// Waits until the process clock has moved past the moment.
void After(double moment) {
    while (ProcessTimeNow() <= moment) {
    }
}

TEST_F(SessionManager, IdsCompareWithoutRegardToCase) {
    EasySessionMgrBase table;
    const auto record = std::make_shared<Record>(5);
    EXPECT_TRUE(table.AddSession("abc-def", record));
    EXPECT_EQ(table.GetSession("ABC-DEF"), record);
    const auto other = std::make_shared<Record>(6);
    EXPECT_FALSE(table.AddSession("Abc-Def", other));
    EXPECT_EQ(std::static_pointer_cast<Record>(table.GetSession("abc-def"))->GetData(), 5);
    EXPECT_EQ(table.GetCount(), 1u);
    EXPECT_EQ(table.RemoveSession("ABC-def"), record);
    EXPECT_EQ(table.RemoveSession("abc-def"), nullptr);
    EXPECT_EQ(table.GetSession("abc-def"), nullptr);
}

TEST_F(SessionManager, CreatedIdsAreNewUuids) {
    EasySessionMgrBase table;
    std::set<std::string> ids;
    for (int i = 0; i < 50; ++i) {
        const std::string id = table.CreateSession(std::make_shared<Record>(i));
        EXPECT_EQ(id.size(), 36u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 50u);
    EXPECT_EQ(table.GetCount(), 50u);

    const w32_exception e = Failure([&] { table.CreateSession(nullptr); });
    EXPECT_EQ(e.GetErrorCode(), 22u);
    EXPECT_STREQ(e.what(), "EasySessionMgrBase::CreateSession - session is NULL");
    EXPECT_TRUE(zvtest::AnyLogContains("session is NULL"));
    EXPECT_EQ(table.GetCount(), 50u);
}

TEST_F(SessionManager, ExpiryUsesTheLastUse) {
    EasySessionMgrBase table;
    const auto idle = std::make_shared<Record>(1);
    const auto busy = std::make_shared<Record>(2);
    table.AddSession("idle", idle);
    table.AddSession("busy", busy);
    EasySessionList_t removed;
    EXPECT_EQ(table.RemoveExpired(removed, 0), 0u);
    EXPECT_TRUE(removed.empty());

    // Read just before the cut-off: survives a cut-off that lies before the
    // read.
    After(idle->GetLastAccess().GetProcessSeconds());
    const double cutoff = ProcessTimeNow();
    After(cutoff);
    EXPECT_EQ(table.GetSession("busy"), busy);
    EXPECT_EQ(table.RemoveExpired(removed, cutoff), 1u);
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed.front().first, "idle");
    EXPECT_EQ(removed.front().second, idle);

    // A cut-off after now removes everything left.
    After(ProcessTimeNow());
    EXPECT_EQ(table.RemoveExpired(removed, ProcessTimeNow()), 1u);
    EXPECT_EQ(removed.back().first, "busy");
    EXPECT_EQ(table.GetCount(), 0u);
}

TEST_F(SessionManager, FindSessionsFiltersInKeyOrder) {
    EasySessionMgrBase table;
    for (const char* id : {"b", "C", "a"}) table.AddSession(id, std::make_shared<Record>(0));
    const auto before = table.GetSession("a")->GetLastAccess().GetProcessSeconds();

    struct None : IEasySessionComparer {
        bool Match(const EasySessionData_ptr_t&) override { return false; }
    } none;
    EasySessionIdList_t ids{"kept"};
    EXPECT_EQ(table.FindSessions(ids, none), 0u);
    EXPECT_EQ(ids, EasySessionIdList_t{"kept"});

    EasySessionMatchAll all;
    EXPECT_EQ(table.FindSessions(ids, all), 3u);
    EXPECT_EQ(ids, (EasySessionIdList_t{"kept", "a", "b", "C"}));
    // Finding touches nothing.
    EXPECT_EQ(table.RemoveSession("a")->GetLastAccess().GetProcessSeconds(), before);

    // A comparer may change the table from the same thread.
    struct Remover : IEasySessionComparer {
        explicit Remover(EasySessionMgrBase& t) : table(t) {}
        bool Match(const EasySessionData_ptr_t&) override {
            table.RemoveSession("C");
            return true;
        }
        EasySessionMgrBase& table;
    } remover(table);
    ids.clear();
    EXPECT_EQ(table.FindSessions(ids, remover), 2u);
    EXPECT_EQ(table.GetCount(), 1u);
}

}  // namespace
