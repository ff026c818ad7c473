#include "core/process/Undumpable.h"

#include <sys/prctl.h>

#include <cerrno>
#include <system_error>

#include "core/logging/logsite.h"

namespace ywCore {

bool MakeProcessUndumpable() {
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
        const int error = errno;
        YW_LOG_WARN << "the process stays dumpable: " << std::system_category().message(error);
        return false;
    }
    return ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0;
}

}  // namespace ywCore
