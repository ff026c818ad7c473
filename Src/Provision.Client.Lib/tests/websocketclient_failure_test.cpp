// The operator's text for a failed connection names the network error's
// cause with the host and port it met.
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <string>
#include <system_error>

#include "Provision.Client.Lib/websocket/WebSocketClientBase.h"

namespace {

TEST(DescribeConnectionFailure, NamesTheCauseOfTheNetworkError) {
    using ProvisionClientLib::DescribeConnectionFailure;
    EXPECT_EQ("the connection to [127.0.0.1:7443] was refused",
              DescribeConnectionFailure(std::make_error_code(std::errc::connection_refused),
                                        "127.0.0.1", "7443"));
    EXPECT_EQ("the connection to [[::1]:7443] was refused",
              DescribeConnectionFailure(std::make_error_code(std::errc::connection_refused), "::1",
                                        "7443"));
    const std::error_code notFound =
        static_cast<std::error_code>(boost::system::error_code(boost::asio::error::host_not_found));
    EXPECT_EQ("the host name [nowhere.invalid] does not resolve (" + notFound.message() + ")",
              DescribeConnectionFailure(notFound, "nowhere.invalid", "7443"));
    const std::error_code unreachable = std::make_error_code(std::errc::network_unreachable);
    EXPECT_EQ("the connection to [10.1.2.3:7443] failed: " + unreachable.message(),
              DescribeConnectionFailure(unreachable, "10.1.2.3", "7443"));
}

}  // namespace
