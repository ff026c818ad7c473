#pragma once
// Shared ownership of a C-library handle together with the function that
// releases it: the last copy to go runs the release function once.
#include <memory>

#include "core/errors/ErrorLog.h"
#include "core/errors/ExceptionGuard.h"

namespace ywCore {

template <class T, class V>
class Finalizer_t {
    // The logger's error level.
    static constexpr std::uint64_t kErrorLevel = 0x10;

public:
    using func_t = V (*)(T*);

    // A null handle is held as empty and never released.
    Finalizer_t(T* handle, func_t release)
        : m_handle(handle, [release](T* p) {
              // The release function runs on whichever thread drops the last
              // copy, often inside a destructor: nothing may leave here.
              if (p == nullptr || release == nullptr) return;
              try {
                  se_exception_initializer guard;
                  try {
                      release(p);
                  } catch (...) {
                      guard.HandleCurrentException("Src/ywcore/Finalizer", 52);
                  }
                  if (guard.size() != 0) {
                      WriteErrorLog(kErrorLevel, __PRETTY_FUNCTION__,
                                    "exception: " + guard.GetErrorText());
                  }
              } catch (...) {
              }
          }) {}

    T* get() const noexcept { return m_handle.get(); }
    T* operator->() const noexcept { return m_handle.get(); }
    explicit operator bool() const noexcept { return static_cast<bool>(m_handle); }

private:
    std::shared_ptr<T> m_handle;
};

}  // namespace ywCore
