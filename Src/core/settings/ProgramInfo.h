#pragma once
// Messages on the terminal that wait for the user, and the one-line
// description of a program.
#include <istream>
#include <ostream>

#include "core/base/types.h"

namespace ywCore {

// Writes the caption and the text, each on a line of standard output, and
// waits for ENTER. The flags are not used. Always returns 1.
int ShowMessage(const PortingUtilities::utfstrings::utf_string& text, const utf_string& caption,
                DWORD flags);
// The same on the given streams.
int ShowMessage(const utf_string& text, const utf_string& caption, DWORD flags, std::istream& in,
                std::ostream& out);

// Shows the process id and the program name (the running program's file
// name when empty) under "Attach Debugger Now" and waits for ENTER.
int ShowProcessMessage(const utf_string& name);

// "<name> <version> [<OSDISTRO> <OSVERSION> <AGENTCPU>]", then a blank and
// the extra text when there is one, and a line feed. An empty name or
// version is filled in from the running program and written back.
utf_string GetProgramInfoText(utf_string& name, utf_string& versionText, const utf_string& extra);

}  // namespace ywCore
