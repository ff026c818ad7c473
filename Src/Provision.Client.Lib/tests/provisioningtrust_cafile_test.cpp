// Loading the provisioning CA file into a TLS context when the named path is
// not a plain readable PEM file: each case must refuse with the CA-file text
// and record it as the refusal, and a FIFO nobody writes to must not block
// the connection for ever.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/filesystem.hpp>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>

#include "Provision.Client.Lib/provisioning/ProvisioningTrust.h"
#include "temp_folder.h"

namespace {

using ProvisionClientLib::ProvisioningTrust_t;
using ProvisionClientLib::ProvisioningTrustState;
using ProvisionClientLib::ProvisioningTrustVerdict;

// Runs PrepareContext for `caFile`; returns the thrown text, or "" when it
// loaded. A call still blocked after the deadline is released by opening
// the FIFO for writing, so the test ends either way, and `blocked` is set.
std::string Prepare(ProvisioningTrustState& state, const std::string& caFile, bool fifo,
                    bool& blocked) {
    ProvisioningTrust_t trust;
    trust.caFile = caFile;
    state.SetTrust(trust);
    auto call = std::async(std::launch::async, [&state] {
        boost::asio::ssl::context context(boost::asio::ssl::context::tls_client);
        ProvisioningTrustVerdict verdict(state);
        try {
            verdict.PrepareContext(context);
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string();
    });
    blocked = call.wait_for(std::chrono::seconds(3)) != std::future_status::ready;
    while (fifo && call.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        const int writer = ::open(caFile.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
    }
    return call.get();
}

TEST(ProvisioningTrustCaFile, PathThatIsNoReadablePemFileIsRefusedWithoutBlocking) {
    zvtest::TempFolder folder{"zv-cafile"};
    const std::string directory = folder.str("dir");
    boost::filesystem::create_directory(directory);
    const std::string fifo = folder.str("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string garbage = folder.str("garbage.pem");
    zvtest::WriteFile(garbage, std::string(4 << 20, 'x'));
    const std::string missing = folder.str("missing.pem");

    const struct {
        const char* name;
        std::string path;
        bool fifo;
    } rows[] = {
        {"directory", directory, false},
        {"fifo", fifo, true},
        {"no certificate", garbage, false},
        {"missing", missing, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ProvisioningTrustState state;
        bool blocked = false;
        const std::string error = Prepare(state, row.path, row.fifo, blocked);
        EXPECT_FALSE(blocked);
        EXPECT_EQ(error.rfind("cannot load provisioning CA file [" + row.path + "]", 0), 0u)
            << error;
        EXPECT_EQ(state.GetRefusal(), error);
    }
}

}  // namespace
