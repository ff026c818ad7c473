#pragma once
// The error of job-related JSON and job data: bad job output, bad job-type
// files, a missing plug-ins root.
#include <stdexcept>
#include <string>

namespace JobEngine {

class JsonJobException : public std::runtime_error {
public:
    explicit JsonJobException(const std::string& text);
    ~JsonJobException() override;
};

}  // namespace JobEngine
