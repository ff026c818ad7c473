#pragma once
// The owner check of named shared-memory objects (counter segments, the
// catalog mutex): one that exists is used only when it
// belongs to the effective user and grants nothing to group or others.
#include <string>

namespace zvIPC {

enum class SharedObjectState { Missing, Owned, Foreign };

// Looks at the named object (the name as the library takes it, without the
// leading "/"); creates and removes nothing. An object that cannot be
// looked at for another reason than its absence counts as foreign.
SharedObjectState InspectSharedObject(const std::string& name);

// The creating path: a foreign object of that name is removed, so that the
// caller makes it anew with its own permissions.
void RemoveForeignSharedObject(const std::string& name);

// The opening path: throws w32_exception (13) when the object exists and is
// foreign; a missing object is left to the opening call.
void RefuseForeignSharedObject(const std::string& name);

}  // namespace zvIPC
