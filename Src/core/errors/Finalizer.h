#pragma once
// Shared ownership of a C-library handle together with the function that
// releases it: the last copy to go runs the release function once. A release
// that throws is logged and goes no further.
//
// Finalizer_t holds the handle itself. AutoFinalizer_t holds a handle whose
// ownership can be given back (Detach): an object is built under it, every
// failure path lets the owner release it, and the success path detaches it
// and hands it to the caller.
#include <exception>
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

// A handle (a pointer type) and whether it is still to be released.
template <class T>
struct FinalizerPod_t {
    T handle;
    bool owned;
};

namespace detail {

// The logger's error level.
constexpr std::uint64_t kReleaseErrorLevel = 0x10;

// Calls the release function; whatever it throws is logged and swallowed.
template <class T, class V>
void GuardedRelease(V (*release)(T), T handle) noexcept {
    try {
        se_exception_initializer guard;
        try {
            release(handle);
        } catch (...) {
            guard.HandleCurrentException("Src/ywcore/Finalizer", 52);
        }
        if (guard.size() != 0) {
            WriteErrorLog(kReleaseErrorLevel, __PRETTY_FUNCTION__,
                          "exception: " + guard.GetErrorText());
        }
    } catch (...) {
    }
}

}  // namespace detail

// Owns one pod, {handle, owned = true}, through a shared pointer to it whose
// deleter releases the handle while the pod is still owned and a release
// function is set. Not copyable: AutoFinalizer_t shares one instance.
template <class T, class V>
class FinalizerBase_t {
public:
    using func_t = V (*)(T);
    using fp_t = FinalizerPod_t<T>;

    FinalizerBase_t(T handle, func_t release) : FinalizerBase_t(handle, release, nullptr) {}

    // As above; when the bookkeeping cannot be allocated, the handle is
    // released at once, `releasedOnFailure` (when given) is set to whether
    // that release ran, and the failure propagates.
    FinalizerBase_t(T handle, func_t release, bool* releasedOnFailure) : m_pod{handle, true} {
        try {
            m_ptr = std::shared_ptr<fp_t>(&m_pod, [release](fp_t* pod) {
                if (pod == nullptr || !pod->owned || release == nullptr) return;
                pod->owned = false;
                detail::GuardedRelease<T, V>(release, pod->handle);
            });
        } catch (...) {
            // The shared pointer ran its deleter on the pod before throwing.
            if (releasedOnFailure != nullptr) *releasedOnFailure = (release != nullptr);
            throw;
        }
    }

    ~FinalizerBase_t() { m_ptr.reset(); }

    FinalizerBase_t(const FinalizerBase_t&) = delete;
    FinalizerBase_t& operator=(const FinalizerBase_t&) = delete;

    T Get() const noexcept { return m_pod.handle; }
    bool IsOwned() const noexcept { return m_pod.owned; }

    // Gives the handle back: nothing is released any more.
    T Detach() noexcept {
        T handle = m_pod.handle;
        m_pod.owned = false;
        m_pod.handle = T();
        return handle;
    }

private:
    fp_t m_pod;
    std::shared_ptr<fp_t> m_ptr;
};

// Shared owner of one FinalizerBase_t, made in a single allocation with its
// reference counts; the handle goes with the last copy unless it was
// detached.
template <class T, class V>
class AutoFinalizer_t {
public:
    using func_t = V (*)(T);
    using base_t = FinalizerBase_t<T, V>;

    AutoFinalizer_t(T handle, func_t release) {
        bool released = false;
        try {
            m_base = std::make_shared<base_t>(handle, release, &released);
        } catch (const std::exception& e) {
            // Released exactly once: here only when the failing base did not.
            if (!released && release != nullptr) detail::GuardedRelease<T, V>(release, handle);
            WriteErrorLog(detail::kReleaseErrorLevel, __PRETTY_FUNCTION__,
                          utf_string("exception: ") + e.what());
            throw;
        }
    }

    // The handle; null once detached.
    T Get() const noexcept { return m_base->Get(); }
    // Returns the handle and gives up ownership for every copy.
    T Detach() noexcept { return m_base->Detach(); }

private:
    std::shared_ptr<base_t> m_base;
};

}  // namespace ywCore
