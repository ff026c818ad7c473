#pragma once
// One finished execution's result that the server has not acknowledged yet:
// what the results manager sends again and the store keeps.
#include <cstdint>
#include <memory>
#include <string>

#include "core/errors/ErrorText.h"
#include "jobengine/records/JobResultRow.h"
#include "jobengine/records/TimeText.h"

namespace JobEngine {

class JobResultInfo {
public:
    JobResultInfo() = default;
    // From a stored row: an identifier that is no UUID text raises "invalid
    // uuid string"; a NULL text column raises std::invalid_argument.
    explicit JobResultInfo(const JobResultRow& row);
    virtual ~JobResultInfo() = default;

    // The earlier of CreationTime + ResultTTL and now + seconds + 10, each
    // sum held at the 64-bit limits (a huge ResultTTL never wraps into an
    // expired result); now is the wall clock unless given.
    Datetime_t next_retransmit_time(std::int64_t seconds) const;
    Datetime_t next_retransmit_time(std::int64_t seconds, Datetime_t now) const;
    // CreationTime + ResultTTL, held at the 64-bit limits.
    Datetime_t expiry_time() const;

    zv::uuid::uuid_t JobId{};
    zv::uuid::uuid_t ExecId{};
    std::string Results;
    Datetime_t CreationTime = 0;
    std::int64_t ResultTTL = 0;
};

using JobResultInfo_ptr = std::shared_ptr<JobResultInfo>;

// a + b, held at the limits of the 64-bit range instead of wrapping.
std::int64_t saturating_add(std::int64_t a, std::int64_t b);

}  // namespace JobEngine
