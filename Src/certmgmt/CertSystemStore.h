#pragma once
// Certificate stores on disk: one folder per store name directly under the
// program directory, mode 0750. A store name is one path component, so no
// store operation reaches outside the program directory. The flags
// arguments only appear in the log: every store location of a name is the
// same folder. Stateless; any thread.
#include <cstddef>

#include "core/base/types.h"

namespace ywCertMgmt {

class CertSystemStore {
public:
    // Removes group write and all rights of others, then adds rwxr-x--- (the
    // special bits stay). Works on the folder itself: a symbolic link is not
    // followed (ENOTDIR). 0, or the errno of the first failing step.
    static DWORD FixPathSecurity(const utf_string& path);
    // The store's folder; unless read-only, created (with its parents) and
    // given its mode, a failure being logged only. A name that is not one
    // path component throws w32_exception 22 "invalid store name [..]"; the
    // empty name is the program directory itself.
    static utf_string StorePath(const utf_string& store, bool readOnly, DWORD flags);
    // 0 when the folder exists afterwards, else 2.
    static DWORD CreateStore(const utf_string& store, DWORD flags);
    // Removes the folder with everything in it: 0 when it is gone, else 17.
    // The empty name throws w32_exception 22; a failed removal throws the
    // file-system error.
    static DWORD DeleteStore(const utf_string& store, DWORD flags);
    // 0 when the folder exists (a file of that name gives 2).
    static DWORD ExistsStore(const utf_string& store, DWORD flags);
    // Removes the folder only when it is empty: 0, 17 when it is not empty
    // or still there, or the code of the exception that stopped it (9 for a
    // missing folder). Never throws.
    static DWORD DeleteStoreImpl(const utf_string& store, DWORD flags);
    // The number of store locations deleted; the empty name throws
    // w32_exception 22 "Store name was not provided".
    static std::size_t DeleteMachineStore(const utf_string& store);
    static std::size_t DeleteUserStore(const utf_string& store);
};

}  // namespace ywCertMgmt
