#pragma once
// Where an archive entry may go below the folder it is extracted into. Entry
// names come from outside: a name that could leave the folder is refused, and
// the folders on the way are opened one at a time without following a
// symbolic link, so a link planted below the folder cannot redirect a write.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/base/types.h"
#include "core/host/UniqueFd.h"

namespace zvZip {
namespace detail {

struct EntryName_t {
    // The name's components, without empty and "." ones.
    std::vector<utf_string> components;
    // A name ending in "/" or "." stands for a folder.
    bool isDirectory = false;
};

// False when the name may not be joined under a folder: empty, absolute,
// with a ".." component, or holding a control character. ".." counts only as
// a whole component ("notes..txt" is a name like any other). A file name
// must keep at least one component.
bool ParseEntryName(const utf_string& name, EntryName_t& parsed);

enum class FolderWalk { Opened, SymbolicLink, LimitReached, Failed };

// Opens the folders components[0..count) one below the other, starting in
// the open folder `base`, and creates those that are missing (mode 0777
// under the umask), each one taking one from `allowance`: a folder to create
// when none is left ends the walk with LimitReached. A component that is a
// symbolic link ends it with SymbolicLink; any other failure with Failed and
// the errno in `error`.
FolderWalk OpenFolderBelow(int base, const std::vector<utf_string>& components, std::size_t count,
                           std::uint64_t& allowance, ywCore::UniqueFd& folder, int& error);

// Whether the entry `name` of the open folder is a symbolic link.
bool IsSymbolicLinkAt(int folder, const utf_string& name);

}  // namespace detail
}  // namespace zvZip
