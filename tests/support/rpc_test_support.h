#pragma once
// What the tests of the message library share: an application-data folder
// for the whole test process (with its "tmp" folder, where data objects put
// their temporary files), made before anything reads the directories.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/filesystem.hpp>
#include <string>

#include "AsyncRpcCommon/data/DataExchange.h"
#include "app_data.h"
#include "core/errors/exceptions.h"
#include "core/host/directories.h"
#include "log_capture.h"
#include "temp_folder.h"
#include "w32_failure.h"

namespace rpctest {

inline const zvtest::TempFolder& AppData() {
    return zvtest::ProcessAppData();
}

// The temporary folder of data objects.
inline std::string TempDir() {
    return AppData().str("tmp");
}

// Number of entries in a folder.
inline std::size_t EntriesIn(const std::string& folder) {
    std::size_t count = 0;
    for (boost::filesystem::directory_iterator it(folder), end; it != end; ++it) ++count;
    return count;
}

// Bytes of a text, and the text of bytes.
inline ywAsyncRpcCommon::byte_vector_t Bytes(const std::string& text) {
    return ywAsyncRpcCommon::byte_vector_t(text.begin(), text.end());
}

inline std::string Text(const ywAsyncRpcCommon::byte_vector_t& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

using zvtest::Failure;

// App data in place, then a fresh logger capturing every level.
class RpcTest : public ::testing::Test {
protected:
    void SetUp() override {
        AppData();
        ASSERT_EQ(zv::directories::GetTempDirectory(), TempDir());
        ywCore::logger::destroy();
        zvtest::StartLogCapture(0x1F);
    }
    void TearDown() override { ywCore::logger::destroy(); }
};

}  // namespace rpctest
