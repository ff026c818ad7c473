#include "jobengine/exec/TerminationHandler.h"

#include "core/threading/ProcessSettings.h"
#include "netsys/ProcessRegistry.h"

namespace JobEngine {

void on_terminate(int signal) {
    // Made here when no child was ever started; the registry's own clean-up
    // then finds nothing to end.
    static_cast<void>(ywnetsys::ProcessRegistry::instance()->cleanup());
    ywCore::ywProcessSettings::terminate_handler(signal);
}

}  // namespace JobEngine
