// Helper of the directory tests: a program whose own folder the test
// chooses. Prints the agent's application-data, staging and plug-ins
// directories, one a line, as the agent state computes them by default.
#include <iostream>

#include "Agent.Service.Lib/state/TaskExecuter.h"

int main() {
    const TaskExecuter& state = *TaskExecuter::instance();
    std::cout << state.GetApplicationDataDirectory().string() << '\n'
              << state.GetStagingDirectory().string() << '\n'
              << state.GetPluginsDirectory().string() << std::endl;
    TaskExecuter::destroy();
    return 0;
}
