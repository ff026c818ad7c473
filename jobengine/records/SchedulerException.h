#pragma once
// The scheduler's errors; they carry only their message.
#include <stdexcept>
#include <string>

namespace JobEngine {

class SchedulerException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SchedulerTimerException : public SchedulerException {
public:
    using SchedulerException::SchedulerException;
};

}  // namespace JobEngine
