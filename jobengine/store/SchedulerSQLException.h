#pragma once
// A failed statement of the job store: SQLite's error text for the
// connection.
#include "jobengine/records/SchedulerException.h"

namespace JobEngine {

class SchedulerSQLException : public SchedulerException {
public:
    using SchedulerException::SchedulerException;
};

}  // namespace JobEngine
