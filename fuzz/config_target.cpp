// The agent's configuration document, which the server can reach through
// policy templates and its connection-pool messages: loaded from a file as
// the agent loads its own, then its "target" section read into the list of
// server connections, and its policy list read.
#include <stdlib.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "AsyncRpcCommon/config/ConfigUtility.h"
#include "AsyncRpcCommon/xml/MapXml.h"
#include "Provision.Client.Lib/base/ConnectionTargets.h"

namespace {

// The file each run writes the document into, in a folder of this process
// removed at exit.
struct ConfigFile {
    ConfigFile() {
        char pattern[] = "/tmp/zvfuzz-config-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) std::abort();
        folder = pattern;
        path = folder + "/zviagent.cfg";
    }
    ~ConfigFile() {
        boost::system::error_code ignored;
        boost::filesystem::remove_all(folder, ignored);
    }
    std::string folder;
    std::string path;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static ConfigFile file;
    {
        std::ofstream out(file.path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    ywAsyncRpcCommon::CMapXml document;
    utf_string error;
    if (!document.LoadXmlFile(file.path, error)) return 0;
    bool found = false;
    auto targets =
        ProvisionClientLib::ConnectionsList_t::ConfigTargets(document, "configuration", found);
    targets.RemoveTeredoTargets();
    for (const auto& info : targets) info.GetConnectionTargets();
    ywAsyncRpcCommon::ConfigUtility::ConfigPolicies(document);
    return 0;
}
