#pragma once
// Finding the plug-in manifests in the plug-ins directory: the one rule that
// the agent's plug-in scan and the package manager's installed list share.
#include <boost/filesystem/directory.hpp>

#include "core/base/types.h"

namespace ywCore {

class PluginManifestIterator {
public:
    // The ending that names a manifest, compared without regard to case.
    static constexpr char kManifestSuffix[] = ".Agent.plugin";

    // True when `name` ends with kManifestSuffix in any case.
    static bool HasManifestSuffix(const utf_string& name);

    // Leaves `it` where it stands when it is at the end or at a manifest (a
    // regular file, links followed, whose name has the manifest suffix);
    // otherwise advances it to the next manifest, or to the end of the
    // directory. An entry whose type cannot be read is skipped; a failure
    // to advance throws boost::filesystem::filesystem_error as ++it does.
    static void SkipToNextManifest(boost::filesystem::directory_iterator& it);
};

}  // namespace ywCore
