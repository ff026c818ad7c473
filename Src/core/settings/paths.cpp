#include "core/settings/paths.h"

#include <algorithm>
#include <boost/algorithm/string/replace.hpp>
#include <cerrno>
#include <cstring>
#include <locale>
#include <utility>
#include <vector>

#include "core/host/InputFile.h"
#include "core/host/directories.h"
#include "core/logging/logsite.h"
#include "core/text/codecs.h"
#include "core/text/lessiPred.h"

namespace ywCore {

namespace {

constexpr const char* kModulePathKey = "%MODULEPATH%";
constexpr std::streamoff kReadSlice = 1 << 20;

// The text of a UTF-16 file body: a final odd byte becomes the other half
// of a unit whose missing half is zero.
utf_string DecodeUtf16(std::vector<unsigned char> bytes, bool bigEndian) {
    if (bytes.size() % 2 != 0) bytes.push_back(0);
    if (bigEndian) {
        for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) std::swap(bytes[i], bytes[i + 1]);
    }
    return Utf16BytesToUtf8(bytes);
}

}  // namespace

bool LookupKeyLess::operator()(const utf_string& left, const utf_string& right) const noexcept {
    return zv::string::lessiPred()(left, right);
}

bool ReadFileAsString(const utf_string& path, utf_string& text) {
    text.clear();
    errno = 0;
    InputFile file(path);
    if (!file.is_open() || file.fail()) {
        const int error = errno;
        YW_LOG_WARN << "Failed to open file [" << path << "], errno [" << error << "]";
        errno = error;
        return false;
    }

    file.seekg(0, std::ios::end);
    const std::streamoff length = file.tellg();
    if (file.fail() || length < 0) {
        const int error = errno;
        YW_LOG_WARN << "Failed to query file [" << path << "] length, errno [" << error << "]";
        errno = error;
        return false;
    }

    // Read in slices, so that a length no file can have (a directory
    // reports the largest offset) fails the read instead of the allocation.
    file.seekg(0, std::ios::beg);
    std::vector<unsigned char> buffer;
    std::streamoff done = 0;
    while (done < length && file.good()) {
        const std::streamoff slice = std::min<std::streamoff>(length - done, kReadSlice);
        buffer.resize(static_cast<std::size_t>(done + slice));
        file.read(reinterpret_cast<char*>(buffer.data() + done), slice);
        done += file.gcount();
    }
    const int readError = errno;
    const bool readFailed = file.fail() || file.bad() || done != length;
    file.close();
    if (readFailed) {
        YW_LOG_WARN << "Failed to read file [" << path << "], errno [" << readError << "]";
        errno = readError;
        return false;
    }
    const std::size_t size = buffer.size();
    buffer.push_back(0);  // ends the texts that stop at the first zero byte
    const unsigned char* data = buffer.data();
    if (size >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF) {
        text = reinterpret_cast<const char*>(data + 3);  // up to the first zero byte
    } else if (size >= 2 && data[0] == 0xFF && data[1] == 0xFE) {
        text = DecodeUtf16(std::vector<unsigned char>(data + 2, data + size), false);
    } else if (size >= 2 && data[0] == 0xFE && data[1] == 0xFF) {
        text = DecodeUtf16(std::vector<unsigned char>(data + 2, data + size), true);
    } else {
        text = reinterpret_cast<const char*>(data);  // up to the first zero byte
    }
    return true;
}

LookupContainer_t GetWellknownPaths() {
    LookupContainer_t table;
    const utf_string directory = zv::directories::GetProgramDirectory();
    table[kModulePathKey] = directory;
    YW_LOG_VERBOSE << "adding [" << kModulePathKey << "] environment variable [" << directory
                   << "]";
    return table;
}

utf_string ResolvePath(const utf_string& path, const LookupContainer_t& variables,
                       bool quoteValues) {
    utf_string result = path;
    if (!path.empty()) {
        utf_string working = path;
        for (const auto& entry : variables) {
            const utf_string& key = entry.first;
            YW_LOG_VERBOSE << "checking (" << key << ") against file: " << path;
            result = working;
            utf_string value = entry.second;
            if (quoteValues && value.find(' ') != utf_string::npos) {
                value = "\"" + value + "\"";
                YW_LOG_VERBOSE << "indicates the var: " << key << " and replacement: " << value
                               << " has a space";
            } else {
                YW_LOG_VERBOSE << "checking (" << key << ") against file: " << working;
            }
            // Found ignoring case (upper-cased in the global locale), from
            // the left, without overlap; inserted text is not searched again.
            if (!key.empty() && !working.empty()) {
                boost::algorithm::ireplace_all(working, key, value, std::locale());
            }
            result = working;
            YW_LOG_VERBOSE << "after checking variable: (" << key << ") is: " << working;
        }
    }
    YW_LOG_INFO << "FINAL path: " << result;
    return result;
}

}  // namespace ywCore
