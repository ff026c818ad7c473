#pragma once
// The process's job-engine configuration made anew as the program makes it:
// from within the engine's own folder, whose parent becomes the plug-ins
// root (PLUGINSROOT, PYTHONPATH and the job types' search start there).
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "jobengine/agent/JobEngineConfiguration.h"

namespace zvtest {

inline void MakeEngineConfigurationIn(const std::string& engineFolder) {
    char here[4096];
    ASSERT_NE(::getcwd(here, sizeof(here)), nullptr);
    ASSERT_EQ(::chdir(engineFolder.c_str()), 0);
    JobEngine::JobEngineConfiguration::ResetForTests();
    static_cast<void>(JobEngine::JobEngineConfiguration::instance());
    ASSERT_EQ(::chdir(here), 0);
}

}  // namespace zvtest
