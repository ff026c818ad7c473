#include "AsyncRpcCommon/config/SecureStringCertificate.h"

#include <mutex>

#include "core/errors/exceptions.h"

namespace ywAsyncRpcCommon {

namespace {

std::mutex& ServicesLock() {
    static std::mutex lock;
    return lock;
}

std::shared_ptr<ICertificateServices>& Services() {
    static std::shared_ptr<ICertificateServices> services;
    return services;
}

}  // namespace

std::shared_ptr<ICertificateServices> SetCertificateServices(
    std::shared_ptr<ICertificateServices> services) {
    std::lock_guard<std::mutex> lock(ServicesLock());
    Services().swap(services);
    return services;
}

std::shared_ptr<ICertificateServices> GetCertificateServices() {
    std::lock_guard<std::mutex> lock(ServicesLock());
    if (!Services()) throw w32_exception("no certificate services are installed", 38);
    return Services();
}

bool HasCertificateServices() {
    std::lock_guard<std::mutex> lock(ServicesLock());
    return static_cast<bool>(Services());
}

}  // namespace ywAsyncRpcCommon
