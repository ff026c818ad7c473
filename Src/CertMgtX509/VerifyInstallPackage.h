#pragma once
// Whether a package that came from outside (an agent install file) may be
// installed. Each check that the sender supplied must pass, and one must be
// there: a detached signature ("signature", Base64) that verifies with
// SHA-256 against the signer certificate installed with the agent, or a
// SHA-256 digest ("sha256", 64 hex digits) of the file, which counts only
// when the package came over an authenticated channel (a server hub's
// websocket, or pinned HTTPS in server-initiated mode). The package must be a
// regular file; a link, pipe or device is refused without waiting.
#include "core/base/types.h"

namespace zv {
namespace crypt {
namespace ossl {
class Provider;
}  // namespace ossl
}  // namespace crypt
}  // namespace zv

// The signer certificate's file name in the program's directory.
inline constexpr char kInstallSignerFileName[] = "zviagent-signer.pem";

struct InstallPackageChecks_t {
    // The data properties as received; empty when absent.
    utf_string sha256;
    utf_string signature;
    bool authenticatedChannel = false;
    // The signer certificate (PEM); it must belong to root or the agent's
    // user and be writable by nobody else.
    utf_string signerCertificatePath;
};

struct InstallPackageVerdict_t {
    bool verified = false;
    // What decided: the check that passed, or why none did.
    utf_string reason;
    // When verified: the SHA-256 of the bytes the deciding check read, 64
    // lower-case hex digits, so that later users can tell the file is still
    // the one verified.
    utf_string sha256;
};

InstallPackageVerdict_t VerifyInstallPackage(const utf_string& packagePath,
                                             const InstallPackageChecks_t& checks,
                                             const zv::crypt::ossl::Provider& provider);
// The same for the regular file open on the descriptor, read once from its
// start: what a caller verifies is then the very file it goes on to use.
InstallPackageVerdict_t VerifyInstallPackage(int packageFd, const InstallPackageChecks_t& checks,
                                             const zv::crypt::ossl::Provider& provider);

// The program directory's kInstallSignerFileName.
utf_string DefaultInstallSignerPath();
// kInstallSignerFileName in the folder of the agent's program, as the agent
// hands it to its plug-ins ("zviagent_path"); empty when that is not set.
// Plug-ins verify with the agent's signer, never with a file of their own
// folder.
utf_string AgentInstallSignerPath();
