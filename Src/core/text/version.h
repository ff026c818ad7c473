#pragma once
// Four-part version numbers (major.minor.build.revision) and the program's
// own built-in version.
#include <cstdint>

#include "core/base/types.h"

namespace ywCore {

class version {
public:
    version() = default;
    version(std::uint16_t major, std::uint16_t minor, std::uint16_t build, std::uint16_t revision);
    // Parses "major.minor.build.revision" tolerantly: each field's leading
    // decimal digits (modulo 65536), fields ended by "." or, when the rest of
    // the text has no ".", by ","; absent fields are 0, a fifth is ignored.
    explicit version(const utf_string& text);
    // Copies carry the four parts only; the text stays empty.
    version(const version& other);
    version& operator=(const version& other);
    virtual ~version() = default;

    std::uint16_t GetMajor() const noexcept { return major; }
    std::uint16_t GetMinor() const noexcept { return minor; }
    std::uint16_t GetBuild() const noexcept { return build; }
    std::uint16_t GetRevision() const noexcept { return revision; }

    bool operator<(const version& other) const noexcept;
    bool operator==(const version& other) const noexcept;
    bool operator!=(const version& other) const noexcept { return !(*this == other); }
    bool operator<=(const version& other) const noexcept { return *this == other || *this < other; }
    bool operator>(const version& other) const noexcept { return !(*this <= other); }
    bool operator>=(const version& other) const noexcept { return !(*this < other); }

    // "major.minor.build.revision" in decimal; also kept as the version's text.
    utf_string ToString();
    // The text given to the text constructor, or the last ToString result.
    const utf_string& GetText() const noexcept { return text; }

private:
    void Parse(const utf_string& source);

    std::uint16_t major = 0;
    std::uint16_t minor = 0;
    std::uint16_t build = 0;
    std::uint16_t revision = 0;
    utf_string text;
};

// The version built into the program, as text with commas and packed (major
// in bits 48-63, minor 32-47, build 16-31, revision 0-15).
constexpr const utf_char* kBuildVersionText = "2023,4,0,1193";
constexpr std::uint64_t kBuildVersionPacked = 0x07E70004000004A9ULL;

// Sets the packed version to the built-in program version.
void InitBuildVersion(std::uint64_t& packedVersion);
// True when a file exists at the path; the packed version is left unchanged.
bool QueryFileVersion(std::uint64_t& packedVersion, const utf_string& path);
// The packed version as "major.minor.build.revision".
utf_string PackedVersionText(std::uint64_t packedVersion);

}  // namespace ywCore
