#pragma once
// Field by field equality of the job records, for the targets that check
// that a record comes back as it went in (through its JSON, or through the
// job store). The written forms alone cannot tell: two values that a writer
// writes alike look equal there.
#include "jobengine/records/JobDescription.h"
#include "jobengine/records/ScheduledJob.h"

namespace zvfuzz {

inline bool SameDescription(const JobEngine::JobDescription& a,
                            const JobEngine::JobDescription& b) {
    return a.JobNamespace == b.JobNamespace && a.JobType == b.JobType && a.Timeout == b.Timeout &&
           a.ResultTTL == b.ResultTTL && a.JobConfiguration == b.JobConfiguration &&
           a.Credential.write() == b.Credential.write() && a.priority == b.priority &&
           a.hostAddress.address == b.hostAddress.address &&
           a.hostAddress.addressType == b.hostAddress.addressType;
}

// What the job store keeps of a schedule: all but FUIW and RunAtTime,
// which only travel in JSON.
inline bool SameStoredSchedule(const JobEngine::ScheduledJob& a, const JobEngine::ScheduledJob& b) {
    return a.Start == b.Start && a.End == b.End && a.Frequency == b.Frequency &&
           SameDescription(a.Job, b.Job) && a.NotificationAddress == b.NotificationAddress &&
           a.State == b.State && a.IsOneShot == b.IsOneShot && a.InitialWait == b.InitialWait &&
           a.CronExpression == b.CronExpression && a.RunOnce == b.RunOnce &&
           a.TimeZone == b.TimeZone;
}

inline bool SameSchedule(const JobEngine::ScheduledJob& a, const JobEngine::ScheduledJob& b) {
    return SameStoredSchedule(a, b) && a.FUIW == b.FUIW && a.RunAtTime == b.RunAtTime;
}

}  // namespace zvfuzz
