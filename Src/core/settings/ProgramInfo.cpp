#include "core/settings/ProgramInfo.h"

#include <unistd.h>

#include <algorithm>
#include <boost/filesystem/path.hpp>
#include <iostream>

#include "core/host/directories.h"
#include "core/logging/logsite.h"
#include "core/settings/ConsoleMenu.h"
#include "core/settings/globals.h"
#include "core/text/version.h"

namespace ywCore {

namespace {

utf_string ProgramFileName() {
    return boost::filesystem::path(zv::directories::GetProgramPath()).filename().string();
}

}  // namespace

int ShowMessage(const PortingUtilities::utfstrings::utf_string& text, const utf_string& caption,
                DWORD flags) {
    return ShowMessage(text, caption, flags, std::cin, std::cout);
}

int ShowMessage(const utf_string& text, const utf_string& caption, DWORD /*flags*/,
                std::istream& in, std::ostream& out) {
    out << caption << '\n' << std::flush;
    out << text << '\n' << std::flush;
    ConsoleWait("Press ENTER to continue...", in, out);
    const int result = 1;
    YW_LOG_INFO << "returns [" << result << "]";
    return result;
}

int ShowProcessMessage(const utf_string& name) {
    const utf_string shown = name.empty() ? ProgramFileName() : name;
    const utf_string text = "PID [" + std::to_string(::getpid()) + "] - " + shown;
    return ShowMessage(text, "Attach Debugger Now", 0);
}

utf_string GetProgramInfoText(utf_string& name, utf_string& versionText, const utf_string& extra) {
    if (name.empty()) name = ProgramFileName();
    if (versionText.empty()) {
        versionText = "0.0.0.0";
        std::uint64_t packed = 0;
        InitBuildVersion(packed);
        if (QueryFileVersion(packed, zv::directories::GetProgramPath())) {
            versionText = PackedVersionText(packed);
        } else {
            versionText = kBuildVersionText;
            std::replace(versionText.begin(), versionText.end(), ',', '.');
        }
    }
    const globals* facts = globals::instance();
    utf_string text = name + " " + versionText + " [" + facts->GetPropertyValue("OSDISTRO").second +
                      " " + facts->GetPropertyValue("OSVERSION").second + " " +
                      facts->GetPropertyValue("AGENTCPU").second + "]";
    if (!extra.empty()) text += " " + extra;
    text += "\n";
    return text;
}

}  // namespace ywCore
