// dpkg's records of an installed package, and a package file made again
// from them: the updater's way back to the version that ran before it.
#include <sys/stat.h>
#include <unistd.h>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/filesystem.hpp>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Provision.Client.Lib/install/PackageManager.h"
#include "core/errors/ExceptionGuard.h"
#include "core/host/directories.h"
#include "core/logging/logsite.h"

namespace ProvisionClientLib {

namespace {

namespace fs = boost::filesystem;

// dpkg's lists of a package's files and control fields; the package's own
// are a few KiB, a generous bound keeps a damaged database from growing
// without end.
constexpr std::size_t kMaxRecordText = 8u << 20;
// What of a tool's messages goes into an error text.
constexpr std::size_t kMaxToolMessage = 4096;

// Control fields that describe the installed state, not the package.
const std::set<std::string> kStateFields = {"Status", "Config-Version", "Conffiles"};

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The value of a one-line field of a control stanza.
std::string FieldOf(const std::vector<std::string>& stanza, const std::string& name) {
    const std::string prefix = name + ":";
    for (const auto& line : stanza) {
        if (boost::algorithm::istarts_with(line, prefix)) {
            return boost::algorithm::trim_copy(line.substr(prefix.size()));
        }
    }
    return "";
}

// Copies one listed entry below `stage` as it is on the disk: folders,
// files and links with their owners and modes. A folder of the package that
// the machine has made a link (/lib on a merged /usr) is a folder in the
// package: `folder` says the listing holds entries below it. False when it
// is gone.
bool CopyEntry(const fs::path& source, const fs::path& target, bool folder) {
    struct stat info {};
    if (::lstat(source.c_str(), &info) != 0) return false;
    if (folder && S_ISLNK(info.st_mode)) {
        struct stat followed {};
        if (::stat(source.c_str(), &followed) != 0 || !S_ISDIR(followed.st_mode)) return false;
        info = followed;
    }
    fs::create_directories(target.parent_path());
    if (S_ISDIR(info.st_mode)) {
        fs::create_directories(target);
    } else if (S_ISLNK(info.st_mode)) {
        fs::remove(target);
        fs::create_symlink(fs::read_symlink(source), target);
    } else if (S_ISREG(info.st_mode)) {
        fs::copy_file(source, target, fs::copy_options::overwrite_existing);
    } else {
        return false;
    }
    if (::lchown(target.c_str(), info.st_uid, info.st_gid) != 0) {
        throw fs::filesystem_error(
            "cannot set the owner", target,
            boost::system::error_code(errno, boost::system::system_category()));
    }
    if (!S_ISLNK(info.st_mode))
        fs::permissions(target, static_cast<fs::perms>(info.st_mode & 07777));
    return true;
}

// Removes the staging folder however the build ends.
class StageFolder {
public:
    // dpkg-deb takes a control folder of 0755 to 0775 only, whatever the
    // umask of the process that builds it.
    explicit StageFolder(fs::path path) : m_path(std::move(path)) {
        fs::remove_all(m_path);
        fs::create_directories(m_path / "DEBIAN");
        fs::permissions(m_path, static_cast<fs::perms>(0755));
        fs::permissions(m_path / "DEBIAN", static_cast<fs::perms>(0755));
    }
    ~StageFolder() {
        boost::system::error_code ec;
        fs::remove_all(m_path, ec);
    }
    StageFolder(const StageFolder&) = delete;
    StageFolder& operator=(const StageFolder&) = delete;
    const fs::path& Path() const { return m_path; }

private:
    fs::path m_path;
};

}  // namespace

std::vector<std::string> DPKGPackageManager::QueryArguments(std::vector<std::string> args) const {
    const utf_string root = zv::GetEnvironmentVariable("DPKG_ROOT");
    if (!root.empty()) args.insert(args.begin(), "--root=" + root);
    return args;
}

utf_string DPKGPackageManager::InstalledVersion(const utf_string& name) const {
    utf_string output;
    const DWORD rc = RunForOutput(
        "dpkg-query", QueryArguments({"--show", "--showformat=${Status}\n${Version}\n", name}),
        output);
    if (rc != 0) return "";
    const auto lines = Lines(output);
    if (lines.size() < 2 || !boost::algorithm::ends_with(lines[0], " ok installed")) return "";
    return boost::algorithm::trim_copy(lines[1]);
}

utf_string DPKGPackageManager::PackageFileVersion(const utf_string& packageFile) const {
    utf_string output;
    if (RunForOutput("dpkg-deb", {"--field", packageFile, "Version"}, output) != 0) return "";
    return boost::algorithm::trim_copy(output);
}

utf_string DPKGPackageManager::SaveInstalledPackage(const utf_string& name,
                                                    const utf_string& folder,
                                                    utf_string& error) const {
    se_exception_initializer guard;
    try {
        utf_string status;
        if (RunForOutput("dpkg-query", QueryArguments({"--status", name}), status,
                         kMaxRecordText) != 0) {
            error = "package [" + name + "] is not known to dpkg";
            return "";
        }
        const auto stanza = Lines(status);
        if (!boost::algorithm::ends_with(FieldOf(stanza, "Status"), " ok installed")) {
            error = "package [" + name + "] is not installed and configured (status [" +
                    FieldOf(stanza, "Status") + "])";
            return "";
        }
        const utf_string version = FieldOf(stanza, "Version");
        const utf_string arch = FieldOf(stanza, "Architecture");
        if (version.empty() || arch.empty() || version.find('/') != utf_string::npos ||
            arch.find('/') != utf_string::npos) {
            error = "package [" + name + "] has no usable version or architecture";
            return "";
        }
        const StageFolder stage(fs::path(folder) / (".stage-" + name));
        const fs::path control = stage.Path() / "DEBIAN";

        // The package's own fields, without those of its installed state
        // (each with its continuation lines).
        {
            std::ofstream out((control / "control").string());
            bool skipping = false;
            for (const auto& line : stanza) {
                if (line.empty()) continue;
                if (line[0] != ' ' && line[0] != '\t') {
                    const std::string field = line.substr(0, line.find(':'));
                    skipping = kStateFields.count(field) != 0;
                }
                if (!skipping) out << line << '\n';
            }
            if (!out.flush())
                throw fs::filesystem_error("cannot write", control / "control",
                                           boost::system::error_code());
        }
        fs::permissions(control / "control", static_cast<fs::perms>(0644));

        // Its maintainer scripts and lists, as dpkg keeps them.
        utf_string controlPaths;
        if (RunForOutput("dpkg-query", QueryArguments({"--control-path", name}), controlPaths,
                         kMaxRecordText) == 0) {
            const std::string prefix = name + ".";
            for (const auto& path : Lines(controlPaths)) {
                const std::string file = fs::path(path).filename().string();
                if (!boost::algorithm::starts_with(file, prefix)) continue;
                const std::string kind = file.substr(prefix.size());
                if (kind == "md5sums" || kind == "list" || kind.empty()) continue;
                fs::copy_file(path, control / kind, fs::copy_options::overwrite_existing);
                const bool script = kind == "preinst" || kind == "postinst" || kind == "prerm" ||
                                    kind == "postrm" || kind == "config";
                fs::permissions(control / kind, script ? static_cast<fs::perms>(0755)
                                                       : static_cast<fs::perms>(0644));
            }
        }

        // Its files as they are now.
        utf_string listed;
        if (RunForOutput("dpkg-query", QueryArguments({"--listfiles", name}), listed,
                         kMaxRecordText) != 0) {
            error = "the files of package [" + name + "] cannot be listed";
            return "";
        }
        const fs::path root(zv::GetEnvironmentVariable("DPKG_ROOT"));
        std::set<std::string> paths;
        for (const auto& path : Lines(listed)) {
            if (path.empty() || path[0] != '/' || path == "/.") continue;
            if (path.find("/../") != std::string::npos) continue;
            paths.insert(path);
        }
        std::set<std::string> present;
        for (const auto& path : paths) {
            const auto below = paths.lower_bound(path + "/");
            const bool folder =
                below != paths.end() && boost::algorithm::starts_with(*below, path + "/");
            if (CopyEntry(root.string() + path, stage.Path().string() + path, folder)) {
                present.insert(path);
            } else {
                YW_LOG_WARN << "file [" << path << "] of package [" << name
                            << "] is missing; the saved package goes without it";
            }
        }
        // A configuration file the operator removed cannot be listed.
        if (fs::exists(control / "conffiles")) {
            std::ifstream in((control / "conffiles").string());
            std::string kept;
            for (std::string line; std::getline(in, line);) {
                const std::string path = boost::algorithm::trim_copy(line);
                if (path.empty()) continue;
                if (present.count(path) != 0) kept += path + "\n";
            }
            in.close();
            std::ofstream out((control / "conffiles").string(), std::ios::trunc);
            out << kept;
            out.close();
            fs::permissions(control / "conffiles", static_cast<fs::perms>(0644));
        }

        const utf_string file =
            (fs::path(folder) / (name + "_" + version + "_" + arch + ".deb")).string();
        // Built under another name and renamed: dpkg-deb ended in the middle
        // leaves a cut file whose control part still reads well, and a
        // package under the final name must always be whole.
        const utf_string partial = file + ".part";
        fs::remove(file);
        fs::remove(partial);
        utf_string output;
        const DWORD built =
            RunForOutput("dpkg-deb", {"-Zgzip", "-z1", "--build", stage.Path().string(), partial},
                         output, kMaxToolMessage, true);
        if (built != 0) {
            error = "dpkg-deb could not build the saved package, code [" + std::to_string(built) +
                    "]: " + boost::algorithm::trim_copy(output);
            fs::remove(partial);
            return "";
        }
        fs::rename(partial, file);
        YW_LOG_INFO << "saved installed package [" << name << "] version [" << version << "] as ["
                    << file << "]";
        return file;
    }
    YW_GUARD_CATCH(guard)
    error = "the installed package [" + name + "] could not be saved: " + guard.GetErrorText();
    return "";
}

}  // namespace ProvisionClientLib
