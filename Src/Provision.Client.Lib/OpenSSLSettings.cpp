#include "Provision.Client.Lib/OpenSSLSettings.h"

namespace ProvisionClientLib {

std::mutex OpenSSLSettingsHolder::s_lock;
OpenSSLSettings OpenSSLSettingsHolder::s_settings;

OpenSSLSettings OpenSSLSettingsHolder::Get() {
    std::lock_guard<std::mutex> lock(s_lock);
    return s_settings;
}

void OpenSSLSettingsHolder::Set(const OpenSSLSettings& settings) {
    std::lock_guard<std::mutex> lock(s_lock);
    s_settings = settings;
}

}  // namespace ProvisionClientLib
