#pragma once
// Reads the sections of an INI file into a key/value map and merges them into
// a copy of the command-line arguments, command-line values winning.
#include <boost/property_tree/ptree.hpp>
#include <functional>
#include <map>

#include "core/base/types.h"
#include "core/settings/CommandLineArgs.h"

namespace ywCore {
namespace IniFileReader {

// Keys compare byte by byte: "Key" and "key" are two entries.
using IniResult_t = std::map<utf_string, utf_string>;
// Receives a section's name and entries; true when the section is to be read.
// An empty selector reads every section.
using SectionSelectFunc_t =
    std::function<bool(const utf_string& name, const boost::property_tree::ptree& entries)>;

// Keys of the selected sections, the first value of a key winning. An empty
// path gives an empty result. Throws w32_exception (code 6) when the file
// cannot be read and the parser's error for a malformed file.
IniResult_t ProcessIniFile(const utf_string& path, SectionSelectFunc_t select);

// A copy of args with the file's keys added where args has no entry of that
// name (in any letter case); entries that win over the file are marked used.
// Never throws for a missing or malformed file: the failure is logged and the
// result holds what was merged before it.
CommandLineArgs ProcessIniFile(const utf_string& path, const CommandLineArgs& args,
                               SectionSelectFunc_t select);

}  // namespace IniFileReader
}  // namespace ywCore
