#include "jobengine/records/ScheduledJobRow.h"

#include <utility>

#include "core/security/securestring.h"

namespace JobEngine {

ScheduledJobRow::~ScheduledJobRow() {
    ywCore::WipeString(DecipheredJobDescription);
}

void ScheduledJobRow::set_job_description(std::string deciphered) {
    ywCore::WipeString(DecipheredJobDescription);
    DecipheredJobDescription = std::move(deciphered);
    JobDescription = &DecipheredJobDescription;
}

}  // namespace JobEngine
