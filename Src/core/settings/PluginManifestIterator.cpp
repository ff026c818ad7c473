#include "core/settings/PluginManifestIterator.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/system/error_code.hpp>

namespace ywCore {

constexpr char PluginManifestIterator::kManifestSuffix[];

bool PluginManifestIterator::HasManifestSuffix(const utf_string& name) {
    return boost::iends_with(name, kManifestSuffix);
}

void PluginManifestIterator::SkipToNextManifest(boost::filesystem::directory_iterator& it) {
    const boost::filesystem::directory_iterator end;
    for (; it != end; ++it) {
        if (!HasManifestSuffix(it->path().filename().string())) continue;
        boost::system::error_code error;
        if (boost::filesystem::is_regular_file(it->path(), error)) return;
    }
}

}  // namespace ywCore
