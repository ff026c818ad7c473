// The connection-target filter of the first reading after an upgrade, and
// the pending CA update store that lives from the agent's start to its stop.
#include "Provision.Client.Lib/ConnectionTargets.h"

#include <gtest/gtest.h>

#include "Agent.Service.Lib/CertificateAdapters.h"
#include "Agent.Service.Lib/TaskExecuter.h"
#include "agent_test_support.h"
#include "core/host/directories.h"
#include "log_capture.h"

namespace {

ProvisionClientLib::ConnectionsList_t Targets(std::initializer_list<const char*> addresses) {
    ProvisionClientLib::ConnectionsList_t targets;
    for (const char* address : addresses) {
        ProvisionClientLib::ConnectionInfo_t target;
        target.IPAddress = address;
        targets.push_back(target);
    }
    return targets;
}

TEST(RemoveTeredoTargets, RemovesTeredoOnlyFromAMixedList) {
    const struct {
        std::initializer_list<const char*> before;
        std::vector<std::string> after;
    } cases[] = {
        {{"2001:0:4136:e378::1", "10.0.0.5"}, {"10.0.0.5"}},
        {{"10.0.0.6", "2001::1", "2001:0000:1::2", "10.0.0.7"}, {"10.0.0.6", "10.0.0.7"}},
        {{"2001:0:4136:e378::1"}, {"2001:0:4136:e378::1"}},
        {{"2001:0:1::1", "2001:00:2::2"}, {"2001:0:1::1", "2001:00:2::2"}},
        {{"2001:db8::1", "10.0.0.5"}, {"2001:db8::1", "10.0.0.5"}},
        {{"2001:00000:1::1", "10.0.0.5"}, {"2001:00000:1::1", "10.0.0.5"}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        auto targets = Targets(c.before);
        RemoveTeredoTargets(targets);
        std::vector<std::string> after;
        for (const auto& target : targets) after.push_back(target.IPAddress);
        EXPECT_EQ(c.after, after) << (c.before.size() ? *c.before.begin() : "(empty)");
    }
}

TEST(PendingCAUpdateStore, LivesFromStartToStopUnderTheProgramDirectory) {
    zvtest::StartLogCapture(0x1F);
    InstallCertificateServices();
    zvtest::TempFolder logs;  // provisioning mode forces file logging
    ywCore::logger::instance()->set_base_filename(logs.str("agent").c_str());
    auto document =
        agenttest::Document(agenttest::Executer("<ExecutionMode>provision</ExecutionMode>"));
    TaskExecuter& te = *TaskExecuter::instance();
    te.ProcessConfigXml(document);
    EXPECT_EQ(nullptr, te.GetPendingCAUpdate());
    te.Start();
    const PendingCAUpdate_ptr_t store = te.GetPendingCAUpdate();
    ASSERT_NE(nullptr, store);
    EXPECT_EQ(zv::directories::GetProgramDirectory(), store->GetUpdateRoot());
    EXPECT_EQ(0u, te.Stop(5000));
    EXPECT_EQ(nullptr, te.GetPendingCAUpdate());
    TaskExecuter::destroy();
}

}  // namespace
