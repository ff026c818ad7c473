#include "jobengine/exec/JobTypeCommand.h"

namespace JobEngine {

std::string JobTypeCommand::to_string() const {
    std::string line = command;
    for (const auto& arg : args) {
        line += ' ';
        line += arg;
    }
    return line;
}

}  // namespace JobEngine
