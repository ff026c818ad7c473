#include "core/security/ossl.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <mutex>
#include <utility>

#include "core/host/directories.h"

namespace zv {
namespace crypt {
namespace ossl {

std::ostream& write_openssl_errors(std::ostream& out) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (!bio) return out;
    ERR_print_errors(bio.get());
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    if (data && length > 0) out.write(data, length);
    return out;
}

// The owners of ProviderImpl's members. They have the linkage of
// ProviderImpl itself: a class with external linkage should not hold members
// whose types exist only in this file.
namespace detail {

struct ProviderUnload {
    void operator()(OSSL_PROVIDER* p) const noexcept { OSSL_PROVIDER_unload(p); }
};
struct LibCtxFree {
    void operator()(OSSL_LIB_CTX* c) const noexcept { OSSL_LIB_CTX_free(c); }
};

}  // namespace detail

using provider_ptr = std::unique_ptr<OSSL_PROVIDER, detail::ProviderUnload>;
using libctx_ptr = std::unique_ptr<OSSL_LIB_CTX, detail::LibCtxFree>;

namespace {

std::string ModulesPath(const ProviderConfig& config) {
    if (!config.modules_path.empty()) return config.modules_path;
    return zv::directories::GetProgramDirectory();
}

std::string CnfPath(const ProviderConfig& config) {
    if (!config.cnf_path.empty()) return config.cnf_path;
    std::string path = zv::directories::GetProgramDirectory();
    if (path.empty() || path.back() != '/') path += '/';
    return path + "fips.cnf";
}

// Serialises initialize() across every Provider of the process.
std::mutex& InitializeMutex() {
    static std::mutex m;
    return m;
}

}  // namespace

class ProviderImpl {
public:
    ProviderImpl(const ProviderConfig* config, std::shared_ptr<zv::logger::Logger> facade)
        : m_config(config), logger(std::move(facade)) {}
    ~ProviderImpl() { release(); }
    ProviderImpl(const ProviderImpl&) = delete;
    ProviderImpl& operator=(const ProviderImpl&) = delete;

    void initialize();

    bool fips_active() const {
        return fips_provider && base_provider &&
               EVP_default_properties_is_fips_enabled(nullptr) == 1;
    }
    OSSL_LIB_CTX* libctx() const { return alt_libctx.get(); }

private:
    // Unloads the providers, then frees the alternative context.
    void release() noexcept {
        fips_provider.reset();
        base_provider.reset();
        default_provider.reset();
        alt_libctx.reset();
    }

    const ProviderConfig* m_config;
    std::shared_ptr<zv::logger::Logger> logger;
    bool initialized = false;
    provider_ptr fips_provider;
    provider_ptr base_provider;
    provider_ptr default_provider;
    libctx_ptr alt_libctx;
};

void ProviderImpl::initialize() {
    using namespace zv::logger;
    const bool want_fips = m_config->fips;

    if (initialized) {
        const bool active = fips_active();
        if (active && !want_fips) {
            ZV_FACADE_LOG(logger, level_warning)
                << "Reinitialization to non-FIPS mode not supported. FIPS setting retained.";
            return;
        }
        if (!want_fips || active) {
            ZV_FACADE_LOG(logger, level_verbose) << "Repeated initialization; no change.";
            return;
        }
        ZV_FACADE_LOG(logger, level_info) << "Reinitializing to FIPS mode.";
    } else if (!want_fips) {
        if (EVP_default_properties_enable_fips(nullptr, 0) == 1) return;
        ZV_FACADE_LOG(logger, level_error)
            << "Failed to disable FIPS mode; " << write_openssl_errors;
        release();
        throw std::string();
    }

    // A set-up that is run again starts from nothing: handles left from an
    // earlier one are dropped before the providers are loaded anew.
    release();

    const std::string modules = ModulesPath(*m_config);
    const std::string cnf = CnfPath(*m_config);
    ZV_FACADE_LOG(logger, level_info) << "About to initialize openssl; path to modules=[" << modules
                                      << "], path to cnf file=[" << cnf << "]";

    if (OSSL_PROVIDER_set_default_search_path(nullptr, modules.c_str()) != 1) {
        ZV_FACADE_LOG(logger, level_error)
            << "OSSL_PROVIDER_set_default_search_path failed; " << write_openssl_errors;
        throw std::string();
    }
    if (OSSL_LIB_CTX_load_config(nullptr, cnf.c_str()) != 1) {
        ZV_FACADE_LOG(logger, level_error)
            << "OSSL_LIB_CTX_load_config failed; " << write_openssl_errors;
        throw std::string();
    }
    fips_provider.reset(OSSL_PROVIDER_load(nullptr, "fips"));
    if (!fips_provider) {
        ZV_FACADE_LOG(logger, level_error)
            << "Failed to load fips provider; " << write_openssl_errors;
        throw std::string();
    }
    base_provider.reset(OSSL_PROVIDER_load(nullptr, "base"));
    if (!base_provider) {
        ZV_FACADE_LOG(logger, level_error)
            << "Failed to load base provider; " << write_openssl_errors;
        release();
        throw std::string();
    }
    if (EVP_default_properties_enable_fips(nullptr, 1) != 1) {
        ZV_FACADE_LOG(logger, level_error)
            << "Failed to enable FIPS mode; " << write_openssl_errors;
        release();
        throw std::string();
    }
    alt_libctx.reset(OSSL_LIB_CTX_new());
    if (!alt_libctx) {
        ZV_FACADE_LOG(logger, level_error)
            << "Failed to create alternative context; " << write_openssl_errors;
        release();
        throw std::string();
    }
    default_provider.reset(OSSL_PROVIDER_load(alt_libctx.get(), "default"));
    if (!default_provider) {
        ZV_FACADE_LOG(logger, level_error)
            << "Failed to load default provider into alternative context; " << write_openssl_errors;
        release();
        throw std::string();
    }
    initialized = true;
    ZV_FACADE_LOG(logger, level_info) << "OpenSSL FIPS mode activated.";
}

Provider::Provider() : logger(zv::logger::GetLogger()) {}

Provider::~Provider() = default;

void Provider::initialize() {
    std::lock_guard<std::mutex> lock(InitializeMutex());
    if (!m_impl) m_impl = std::make_unique<ProviderImpl>(this, logger);
    m_impl->initialize();
}

bool Provider::is_fips_enabled() const {
    return m_impl && m_impl->fips_active();
}

OSSL_LIB_CTX* Provider::get_libctx() const {
    return m_impl ? m_impl->libctx() : nullptr;
}

std::string Provider::get_modules_path() const {
    return ModulesPath(*this);
}

std::string Provider::get_cnf_path() const {
    return CnfPath(*this);
}

}  // namespace ossl
}  // namespace crypt
}  // namespace zv
