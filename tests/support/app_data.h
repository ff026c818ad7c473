#pragma once
// One application-data folder for the whole test process, with its "tmp"
// folder (where data objects put their temporary files), made and named in
// the environment before anything reads the directories. Every fixture of
// a test program takes this one, so that the folder a first fixture fixed
// is the one the next fixture expects, in whatever order tests run.
#include <stdlib.h>

#include <boost/filesystem.hpp>

#include "core/host/directories.h"
#include "temp_folder.h"

namespace zvtest {

inline const TempFolder& ProcessAppData() {
    static TempFolder folder("appdata");
    static const bool ready = [] {
        ::setenv(zv::directories::kAppDataEnvironmentVariable, folder.str().c_str(), 1);
        boost::filesystem::create_directories(folder.path() / "tmp");
        return true;
    }();
    (void)ready;
    return folder;
}

}  // namespace zvtest
