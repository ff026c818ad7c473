#include "jobengine/exec/JobTypesJsonFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "core/host/FileTrust.h"
#include "core/host/UniqueFd.h"
#include "jobengine/records/JsonJobException.h"

namespace JobEngine {

namespace {

JobTypeCommand ReadJobTypeDeclaration(const zv::rjson& declaration) {
    JobTypeCommand command;
    command.command = declaration.at("command").to_string();
    if (declaration.has("args")) command.args = declaration.at("args").to_vector();
    return command;
}

// The whole content of the opened file, or false on a read error.
bool ReadWholeJobTypesFile(int fd, std::string& content) {
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace

JobTypesJsonFile::JobTypesJsonFile(const std::string& path) : m_path(path) {
    load(path);
}

void JobTypesJsonFile::load(const std::string& path) {
    // The file decides which program the engine runs with its own rights:
    // the descriptor checked is the one read. Opened without waiting, so
    // that a FIFO in its place is refused instead of holding the walk.
    ywCore::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) throw JsonJobException("Unable to open jobtypes config file: " + path);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        throw JsonJobException("Unable to open jobtypes config file: " + path);
    }
    if (!S_ISREG(info.st_mode) || !ywCore::IsTrustedOwnerAndMode(info)) {
        throw JsonJobException(
            "Unable to read jobtypes config file: " + path +
            (S_ISREG(info.st_mode) ? ", unsafe owner or mode: " : ", not a regular file: ") +
            ywCore::OwnerAndMode(info));
    }
    std::string content;
    if (!ReadWholeJobTypesFile(fd.get(), content)) {
        throw JsonJobException("Unable to open jobtypes config file: " + path);
    }
    try {
        m_job_types = deserializeFromJson(zv::rjson::parse(content));
    } catch (const std::exception& error) {
        throw JsonJobException("Unable to read jobtypes config file: " + path + ", " +
                               error.what());
    }
}

JobTypesJsonFile::JobTypeMap_t JobTypesJsonFile::deserializeFromJson(const zv::rjson& json) {
    const zv::rjson types = json.at("JobTypes");
    // to_map does the kind checks and walks the members in document order,
    // but keys its map without regard to case; job-type names are
    // case-sensitive, so each member's name is taken alongside.
    JobTypeMap_t result;
    auto member = types.value().IsObject() ? types.value().MemberBegin()
                                           : decltype(types.value().MemberBegin())();
    types.to_map([&](const zv::rjson& declaration) {
        JobTypeCommand command = ReadJobTypeDeclaration(declaration);
        result[std::string(member->name.GetString(), member->name.GetStringLength())] =
            std::move(command);
        ++member;
        return 0;
    });
    return result;
}

std::string JobTypesJsonFile::to_string() const {
    std::string text;
    for (const auto& entry : m_job_types) {
        text += entry.first + " : " + entry.second.to_string() + "\n";
    }
    return text;
}

}  // namespace JobEngine
