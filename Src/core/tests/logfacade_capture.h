#pragma once
// Captures what reaches the log facade's sink, into the same capture as the
// process logger's lines, for the tests of the facade, OpenSSL set-up and
// digests.
#include <cstdint>
#include <string>

#include "core/logging/logfacade.h"
#include "log_capture.h"

namespace capture_test {

// The facade's sink records the numeric level in place of a level bit.
inline void FacadeSink(int level, std::string text) {
    zvtest::RecordLine(static_cast<std::uint64_t>(level), text);
}

// The facade at the level with the recording sink; capture emptied.
inline void StartFacadeCapture(int level) {
    auto facade = zv::logger::GetLogger();
    zvtest::ClearLog();
    facade->sink.store(&FacadeSink);
    facade->level.store(level);
}

}  // namespace capture_test
