#include "core/text/version.h"

#include <boost/filesystem/operations.hpp>
#include <boost/system/error_code.hpp>
#include <string>

namespace ywCore {

version::version(std::uint16_t major_, std::uint16_t minor_, std::uint16_t build_,
                 std::uint16_t revision_)
    : major(major_), minor(minor_), build(build_), revision(revision_) {}

version::version(const utf_string& source) : text(source.c_str()) {
    Parse(source);
}

version::version(const version& other)
    : major(other.major), minor(other.minor), build(other.build), revision(other.revision) {}

version& version::operator=(const version& other) {
    major = other.major;
    minor = other.minor;
    build = other.build;
    revision = other.revision;
    return *this;
}

void version::Parse(const utf_string& source) {
    std::uint16_t* const parts[] = {&major, &minor, &build, &revision};
    std::size_t pos = 0;
    for (std::size_t n = 0;; ++n) {
        std::size_t sep = source.find('.', pos);
        if (sep == utf_string::npos) sep = source.find(',', pos);
        const std::size_t fieldEnd = sep == utf_string::npos ? source.size() : sep;
        // The digits at the field's start, reduced modulo 65536 as they are
        // read so that any length of digits is safe.
        std::uint32_t value = 0;
        for (std::size_t i = pos; i < fieldEnd && source[i] >= '0' && source[i] <= '9'; ++i) {
            value = (value * 10 + static_cast<std::uint32_t>(source[i] - '0')) % 65536;
        }
        if (n >= 4) return;
        *parts[n] = static_cast<std::uint16_t>(value);
        if (sep == utf_string::npos) return;
        pos = sep + 1;
    }
}

bool version::operator<(const version& other) const noexcept {
    if (major != other.major) return major < other.major;
    if (minor != other.minor) return minor < other.minor;
    if (build != other.build) return build < other.build;
    return revision < other.revision;
}

bool version::operator==(const version& other) const noexcept {
    return major == other.major && minor == other.minor && build == other.build &&
           revision == other.revision;
}

utf_string version::ToString() {
    text = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build) + "." +
           std::to_string(revision);
    return text;
}

void InitBuildVersion(std::uint64_t& packedVersion) {
    packedVersion = kBuildVersionPacked;
}

bool QueryFileVersion(std::uint64_t& /*packedVersion*/, const utf_string& path) {
    boost::system::error_code ec;
    return boost::filesystem::exists(boost::filesystem::path(path), ec) && !ec;
}

utf_string PackedVersionText(std::uint64_t packedVersion) {
    return version(static_cast<std::uint16_t>(packedVersion >> 48),
                   static_cast<std::uint16_t>(packedVersion >> 32),
                   static_cast<std::uint16_t>(packedVersion >> 16),
                   static_cast<std::uint16_t>(packedVersion))
        .ToString();
}

}  // namespace ywCore
