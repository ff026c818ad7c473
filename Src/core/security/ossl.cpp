#include "core/security/ossl.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

std::string SettingsFile(const ProviderConfig& config) {
    if (!config.settings_file.empty()) return config.settings_file;
    return zv::directories::GetProgramPath() + ".cfg";
}

// The FIPS module OpenSSL loads as "fips" from the search path.
std::string ModuleFile(const std::string& modules) {
    std::string path = modules;
    if (path.empty() || path.back() != '/') path += '/';
    return path + "fips.so";
}

bool Exists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

// What keeps the settings file from setting the FIPS mode: "does not exist"
// or "is empty"; empty when it is there with content.
std::string SettingsFileProblem(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return errno == ENOENT ? "does not exist" : "";
    return S_ISREG(info.st_mode) && info.st_size == 0 ? "is empty" : "";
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

// A facade line of the given site, tested for its level before anything is
// formatted.
#define ZV_OSSL_LOG_AT(lvl, site)                                                                  \
    for (bool zv_ossl_once_ = logger && logger->passes(lvl); zv_ossl_once_; zv_ossl_once_ = false) \
    ::zv::logger::LogLine(*logger, (lvl)).stream() << (site) << " - "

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
        throw ProviderError("Failed to disable FIPS mode");
    }

    // A set-up that is run again starts from nothing: handles left from an
    // earlier one are dropped before the providers are loaded anew.
    release();

    const std::string modules = ModulesPath(*m_config);
    const std::string cnf = CnfPath(*m_config);
    const std::string settings = SettingsFile(*m_config);
    ZV_FACADE_LOG(logger, level_info) << "About to initialize openssl; path to modules=[" << modules
                                      << "], path to cnf file=[" << cnf << "]";

    // A machine without a FIPS provider lacks its configuration file or its
    // module: that is the expected failure of a FIPS start there, and the
    // one line that says so names the setting that avoids it. OpenSSL's own
    // report of the step follows at info.
    // The lines of the helpers below name this function as their site.
    const char* const site = __PRETTY_FUNCTION__;
    // A settings file that is missing or empty is why FIPS mode is on (its
    // default): said first, since setting FipsMode there is the remedy.
    const std::string settingsProblem = SettingsFileProblem(settings);
    const std::string fipsOn = settingsProblem.empty()
                                   ? std::string("FIPS mode is on")
                                   : "the configuration [" + settings + "] " + settingsProblem +
                                         ", so FIPS mode is on (its default)";
    const std::string remedy = settingsProblem.empty() ? "set FipsMode false in [" + settings + "]"
                                                       : "write it with FipsMode false";
    const auto notInstalled = [&](const char* step, const std::string& missing) {
        const std::string text = fipsOn + " but no FIPS provider is installed ([" + missing +
                                 "]); " + remedy + " or install a FIPS provider";
        ZV_OSSL_LOG_AT(level_error, site) << text;
        ZV_OSSL_LOG_AT(level_info, site) << step << write_openssl_errors;
        return ProviderError(text);
    };
    // Any other failure of the set-up: its step, with OpenSSL's report.
    const auto failed = [&](const char* step) {
        ZV_OSSL_LOG_AT(level_error, site) << step << write_openssl_errors;
        std::string text = step;
        text.resize(text.size() - 2);  // the "; " before OpenSSL's report
        return ProviderError(fipsOn + " but the FIPS provider could not be set up (" + text +
                             "); " + remedy + " or check the FIPS provider");
    };

    if (OSSL_PROVIDER_set_default_search_path(nullptr, modules.c_str()) != 1) {
        throw failed("OSSL_PROVIDER_set_default_search_path failed; ");
    }
    if (OSSL_LIB_CTX_load_config(nullptr, cnf.c_str()) != 1) {
        if (!Exists(cnf)) throw notInstalled("OSSL_LIB_CTX_load_config failed; ", cnf);
        throw failed("OSSL_LIB_CTX_load_config failed; ");
    }
    fips_provider.reset(OSSL_PROVIDER_load(nullptr, "fips"));
    if (!fips_provider) {
        const std::string module = ModuleFile(modules);
        if (!Exists(module)) throw notInstalled("Failed to load fips provider; ", module);
        throw failed("Failed to load fips provider; ");
    }
    base_provider.reset(OSSL_PROVIDER_load(nullptr, "base"));
    if (!base_provider) {
        const ProviderError error = failed("Failed to load base provider; ");
        release();
        throw error;
    }
    if (EVP_default_properties_enable_fips(nullptr, 1) != 1) {
        const ProviderError error = failed("Failed to enable FIPS mode; ");
        release();
        throw error;
    }
    alt_libctx.reset(OSSL_LIB_CTX_new());
    if (!alt_libctx) {
        const ProviderError error = failed("Failed to create alternative context; ");
        release();
        throw error;
    }
    default_provider.reset(OSSL_PROVIDER_load(alt_libctx.get(), "default"));
    if (!default_provider) {
        const ProviderError error =
            failed("Failed to load default provider into alternative context; ");
        release();
        throw error;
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

#undef ZV_OSSL_LOG_AT

}  // namespace ossl
}  // namespace crypt
}  // namespace zv
