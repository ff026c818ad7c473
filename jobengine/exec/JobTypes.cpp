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
// job's working folder (the child runs there), a bare name as the child's
// search of PATH finds it. Empty when nothing is there: the start then
// fails as for any missing program.
std::string JobProgramPath(const std::string& declared, const fs::path& folder) {
    const std::string command = boost::algorithm::trim_copy(declared);
    if (command.empty()) return std::string();
    if (command.front() == '/') return command;
    if (command.find('/') != std::string::npos) return (folder / command).string();
    return zv::directories::FindExecutableInPath(command);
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
            const std::string program = JobProgramPath(declared.second.command, folder);
            const ywCore::UntrustedPart_t untrusted =
                program.empty() ? ywCore::UntrustedPart_t()
                                : ywCore::FindUntrustedPart(program, root);
            if (!untrusted.path.empty()) {
                YW_LOG_ERROR << "refusing job type [" << declared.first << "] of "
                             << QuotedJobTypesPath(path) << ": its program [" << program
                             << "] is not trusted: [" << untrusted.path << "] has "
                             << untrusted.reason;
                continue;
            }
            JobTypeExecutionInfo info;
            info.working_directory = folder.string();
            info.command = declared.second;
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
