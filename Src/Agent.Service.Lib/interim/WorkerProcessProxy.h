#pragma once
// Replaced when plug-in supervision is built: a usage reference to a
// running plug-in process. The stand-in carries only the process's device
// ID; the real one also holds one count of the process's usage counter and
// the notify flag.
#include <utility>

#include "core/base/types.h"

class WorkerProcessProxy_t {
public:
    WorkerProcessProxy_t() = default;
    explicit WorkerProcessProxy_t(utf_string deviceId) : m_deviceId(std::move(deviceId)) {}

    const utf_string& GetDeviceID() const { return m_deviceId; }

private:
    utf_string m_deviceId;
};
