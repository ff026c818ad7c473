#pragma once
// OpenSSL 3 set-up for the whole process: plain mode (the default library
// context without the FIPS requirement) or FIPS mode (the "fips" and "base"
// providers in the default library context, FIPS required by default, and an
// alternative context with the "default" provider for work outside FIPS).
#include <openssl/types.h>

#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>

#include "core/logging/logfacade.h"

namespace zv {
namespace crypt {
namespace ossl {

// Appends the calling thread's OpenSSL error queue to the stream and empties
// the queue. Also usable as a manipulator: `line << "failed; " << write_openssl_errors`.
std::ostream& write_openssl_errors(std::ostream& out);

struct ProviderConfig {
    bool fips = true;
    // Directory searched for provider modules; empty means the program directory.
    std::string modules_path;
    // Configuration file loaded in FIPS mode; empty means "fips.cnf" in the
    // program directory.
    std::string cnf_path;
    // The program's configuration file whose "FipsMode" chose the mode, named
    // in the failure of a FIPS set-up; empty means the program path + ".cfg".
    std::string settings_file;
};

// A set-up that failed. Its text is one line that says why and what to do:
// "FIPS mode is on but no FIPS provider is installed ([path]); set FipsMode
// false in [file] or install a FIPS provider" when the provider's
// configuration file or module is missing.
class ProviderError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ProviderImpl;

// The mode and paths (`fips`, `modules_path`, `cnf_path`) are public fields,
// read anew by every initialize().
class Provider : public ProviderConfig {
public:
    Provider();
    ~Provider();
    Provider(const Provider&) = delete;
    Provider& operator=(const Provider&) = delete;

    // Sets OpenSSL up for the mode in `fips`; serialised across the process.
    // A failure is logged through the facade and thrown as ProviderError.
    void initialize();

    bool is_fips_enabled() const;
    // The alternative library context in FIPS mode; null (the default
    // context) in plain mode and before a FIPS set-up has succeeded.
    OSSL_LIB_CTX* get_libctx() const;
    std::string get_modules_path() const;
    std::string get_cnf_path() const;

private:
    std::unique_ptr<ProviderImpl> m_impl;
    std::shared_ptr<zv::logger::Logger> logger;
};

}  // namespace ossl
}  // namespace crypt
}  // namespace zv
