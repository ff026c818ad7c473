#include "certmgmt/DefaultCertSettings.h"

#include <mutex>

#include "core/logging/logsite.h"

namespace ywCore {

namespace {

std::recursive_mutex& StoreMutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

utf_string& StoreName() {
    static utf_string name = "My";
    return name;
}

}  // namespace

utf_string DefaultCertSettings::GetStore() {
    std::lock_guard<std::recursive_mutex> lock(StoreMutex());
    return StoreName();
}

utf_string DefaultCertSettings::SetStore(const utf_string& store) {
    YW_LOG_VERBOSE << "store [" << store << "]";
    std::lock_guard<std::recursive_mutex> lock(StoreMutex());
    utf_string previous = StoreName();
    StoreName() = store;
    return previous;
}

}  // namespace ywCore
