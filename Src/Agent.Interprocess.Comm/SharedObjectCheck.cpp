#include "Agent.Interprocess.Comm/SharedObjectCheck.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/interprocess/shared_memory_object.hpp>
#include <cerrno>

#include "Agent.Interprocess.Comm/Limits.h"
#include "core/errors/exceptions.h"
#include "core/host/UniqueFd.h"
#include "core/logging/logsite.h"

namespace zvIPC {

namespace {

std::string PosixName(const std::string& name) {
    return (!name.empty() && name[0] == '/') ? name : "/" + name;
}

}  // namespace

SharedObjectState InspectSharedObject(const std::string& name) {
    ywCore::UniqueFd fd(::shm_open(PosixName(name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0));
    if (!fd) {
        return errno == ENOENT ? SharedObjectState::Missing : SharedObjectState::Foreign;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return SharedObjectState::Foreign;
    if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return SharedObjectState::Foreign;
    return SharedObjectState::Owned;
}

void RemoveForeignSharedObject(const std::string& name) {
    if (InspectSharedObject(name) != SharedObjectState::Foreign) return;
    const bool removed = boost::interprocess::shared_memory_object::remove(name.c_str());
    YW_LOG_WARN << "shared memory object [" << name
                << "] belongs to another user or is open to others, removed [" << removed << "]";
}

void RefuseForeignSharedObject(const std::string& name) {
    if (InspectSharedObject(name) != SharedObjectState::Foreign) return;
    YW_LOG_ERROR << "shared memory object [" << name
                 << "] belongs to another user or is open to others, refused";
    throw w32_exception(
        "shared memory object [" + name + "] belongs to another user or is open to others",
        kErrorForeignObject);
}

}  // namespace zvIPC
