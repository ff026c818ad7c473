// The agent's configuration document, which the server can reach through
// policy templates and its connection-pool messages: loaded from a file as
// the agent loads its own, then its "target" section read into the list of
// server connections, and its policy list read.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "AsyncRpcCommon/config/ConfigUtility.h"
#include "AsyncRpcCommon/xml/MapXml.h"
#include "Provision.Client.Lib/base/ConnectionTargets.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The file each run writes the document into, in a folder of this
    // process removed at exit.
    static const zvfuzz::ScratchFolder folder("zvfuzz-config");
    static const std::string path = folder / "zviagent.cfg";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    ywAsyncRpcCommon::CMapXml document;
    utf_string error;
    if (!document.LoadXmlFile(path, error)) return 0;
    bool found = false;
    auto targets =
        ProvisionClientLib::ConnectionsList_t::ConfigTargets(document, "configuration", found);
    targets.RemoveTeredoTargets();
    for (const auto& info : targets) info.GetConnectionTargets();
    ywAsyncRpcCommon::ConfigUtility::ConfigPolicies(document);
    return 0;
}
