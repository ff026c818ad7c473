#include "jobengine/exec/JobTypes.h"

#include <sys/stat.h>

#include <algorithm>
#include <boost/algorithm/string/trim.hpp>
#include <boost/filesystem.hpp>
#include <exception>
#include <iomanip>
#include <sstream>
#include <system_error>
#include <vector>

#include "core/host/FileTrust.h"
#include "core/host/directories.h"
#include "core/logging/logsite.h"
#include "jobengine/exec/JobTypesJsonFile.h"
#include "jobengine/records/JsonJobException.h"

namespace JobEngine {

namespace fs = boost::filesystem;

namespace {

const char* const kJobTypesFileName = "JobEngineConfiguration.json";

std::string QuotedJobTypesPath(const std::string& path) {
    std::ostringstream text;
    text << std::quoted(path, '"', '&');
    return text.str();
}

// Where the program of a declaration is: a command with a slash from the
// job's working folder (the child runs there), a bare name as a search of
// PATH finds it. Empty when nothing is there.
std::string JobProgramPath(const std::string& declared, const fs::path& folder) {
    const std::string command = boost::algorithm::trim_copy(declared);
    if (command.empty()) return std::string();
    if (command.front() == '/') return command;
    if (command.find('/') != std::string::npos) return (folder / command).string();
    return zv::directories::FindExecutableInPath(command);
}

std::string Untrusted(const std::string& what, const std::string& path,
                      const ywCore::UntrustedPart_t& part) {
    return "its " + what + " [" + path + "] is not trusted: [" + part.path + "] has " + part.reason;
}

// Why the engine must not run a declaration of the folder, or empty. The
// engine runs it with its own rights, so root or the engine's own user must
// control everything it runs: the folder the job runs in, the program (which
// must be a file) and every argument that names a file or could name one
// when the job runs (a script for the program), each with the folders above
// it up to the plug-ins root (up to
// "/" outside it) and the folders that links on the way lie in. `program`
// receives the file the program resolves to: the child runs that, so that
// what was checked is what runs.
std::string WhyNotRunnable(const JobTypeCommand& declared, const fs::path& folder,
                           const std::string& root, std::string& program) {
    ywCore::UntrustedPart_t part = ywCore::FindUntrustedPart(folder.string(), root);
    if (!part.path.empty()) return Untrusted("folder", folder.string(), part);

    const std::string path = JobProgramPath(declared.command, folder);
    const std::string named = path.empty() ? declared.command : path;
    if (!path.empty()) part = ywCore::FindUntrustedPart(path, root, &program);
    if (!part.path.empty()) return Untrusted("program", named, part);
    struct stat info {};
    if (path.empty() || program.empty() || ::stat(program.c_str(), &info) != 0 ||
        !S_ISREG(info.st_mode)) {
        return "its program [" + named + "] does not resolve to a file" +
               (program.empty() || program == named ? std::string() : " ([" + program + "])");
    }

    for (const auto& arg : declared.args) {
        const std::string file = arg.empty() || arg.front() == '/' ? arg : (folder / arg).string();
        if (file.empty()) continue;
        // What the argument names may be a script by the time the job runs:
        // a file is checked with its folders; a name that is no file yet
        // by the folders where one would appear (a word below the job's
        // own folder passes); anything else, a folder, by the folders above
        // it, since whoever may write those may put a file in its place.
        const bool other = ::stat(file.c_str(), &info) == 0 && !S_ISREG(info.st_mode);
        part = ywCore::FindUntrustedPart(other ? file + "/.." : file, root);
        if (!part.path.empty()) return Untrusted("argument", file, part);
    }
    return std::string();
}

void LogSkippedEntry(const std::string& path, const std::string& reason) {
    YW_LOG_WARN << "skipping [" << path << "]: " << reason;
}

}  // namespace

void JobTypes::LoadJobTypes(const std::string& root) {
    boost::system::error_code ec;
    if (!fs::is_directory(fs::path(root), ec)) {
        throw JsonJobException("Unable to find plugins directory: " + root);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    Visited_t visited;
    struct stat info {};
    if (::stat(root.c_str(), &info) == 0) visited.emplace(info.st_dev, info.st_ino);
    scan_directory(root, root, visited);
}

void JobTypes::scan_directory(const std::string& path, const std::string& root,
                              Visited_t& visited) {
    std::vector<fs::path> entries;
    boost::system::error_code ec;
    fs::directory_iterator it(fs::path(path), ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        entries.push_back(it->path());
    }
    if (ec) {
        LogSkippedEntry(path, ec.message());
        return;
    }
    // Which of two plug-ins declaring the same job type wins must not depend
    // on the order a file system lists its entries.
    std::sort(entries.begin(), entries.end());
    for (const auto& entry : entries) {
        const std::string name = entry.string();
        struct stat info {};
        if (::stat(name.c_str(), &info) != 0) {
            LogSkippedEntry(name, std::error_code(errno, std::system_category()).message());
            continue;
        }
        if (S_ISDIR(info.st_mode)) {
            // A link back to a folder above would otherwise recurse until the
            // path is too long.
            if (visited.emplace(info.st_dev, info.st_ino).second) {
                scan_directory(name, root, visited);
            }
        } else if (entry.filename() == kJobTypesFileName) {
            process_jobtypes_file(name, root);
        }
    }
}

void JobTypes::process_jobtypes_file(const std::string& path, const std::string& root) {
    try {
        const JobTypesJsonFile file(path);
        const fs::path folder = fs::canonical(fs::absolute(fs::path(path).parent_path()));
        for (const auto& declared : file.job_types()) {
            std::string program;
            const std::string refusal = WhyNotRunnable(declared.second, folder, root, program);
            if (!refusal.empty()) {
                YW_LOG_ERROR << "refusing job type [" << declared.first << "] of "
                             << QuotedJobTypesPath(path) << ": " << refusal;
                continue;
            }
            JobTypeExecutionInfo info;
            info.working_directory = folder.string();
            info.command = declared.second;
            info.program = program;
            // The first declaration met keeps its place.
            m_types.emplace(declared.first, std::move(info));
        }
    } catch (const std::exception& error) {
        YW_LOG_ERROR << "Unable to process jobtypes file: " << QuotedJobTypesPath(path) << ": "
                     << error.what();
        YW_LOG_ERROR << "Expect job not found errors later.";
    }
}

const JobTypeExecutionInfo& JobTypes::GetJobTypeInfo(const std::string& job_type) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string key = job_type;
    const auto first = job_type.find(',');
    const auto second = first == std::string::npos ? first : job_type.find(',', first + 1);
    if (second != std::string::npos) {
        key = job_type.substr(0, second);
        YW_LOG_VERBOSE << "Using job type key: " << key;
    }
    const auto found = m_types.find(key);
    if (found == m_types.end()) throw JobTypeNotFound();
    return found->second;
}

}  // namespace JobEngine
