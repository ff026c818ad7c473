// The "ping" command given a provisioning CA file that is a FIFO nobody
// writes to: the command fails with the CA-file text and its exit code
// instead of waiting for a writer for ever.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "provision_support.h"

namespace {

using namespace std::chrono_literals;
using namespace programtest;

TEST(PingCaFile, AFifoAsCaFileFailsThePingInsteadOfBlocking) {
    HubProcess hub(ProvisionHubOptions());
    ASSERT_NE(0, hub.Port());
    AgentFolder folder("");
    const std::string fifo = folder.Path("ca-fifo.pem");
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    AgentRun run(folder, {"-ping", "target=127.0.0.1", "port=" + std::to_string(hub.Port()),
                          "wait=5000", "provisionCaFile=" + fifo});
    ASSERT_TRUE(run.Wait(40s)) << run.Stdout();
    EXPECT_EQ(1, run.ExitCode()) << run.Stdout();
    EXPECT_NE(std::string::npos,
              run.Stdout().find("Connection test failed: cannot load provisioning CA file [" +
                                fifo + "]: not a regular file"))
        << run.Stdout();
}

}  // namespace
