#pragma once
// Process-wide objects that are created on first use and live until the
// clean-up list runs (normally: until the process ends).
#include <atomic>
#include <mutex>

namespace ywCore {

using SingletonCleanupFn = void (*)();

// Appends fn to the process-wide clean-up list unless it is listed already.
void RegisterSingletonCleanup(SingletonCleanupFn fn);
// Calls the registered functions, last registered first, and empties the list.
void RunSingletonCleanups();

class singleton_cleanup {
public:
    virtual ~singleton_cleanup() = default;
};

template <class T>
class singleton_base : public singleton_cleanup {};

template <class T>
class singleton : public singleton_base<T> {
public:
    // Never returns null. A set pointer is returned without taking the lock.
    static T* instance() {
        T* p = s_instance.load(std::memory_order_acquire);
        if (p) return p;
        std::lock_guard<std::recursive_mutex> lock(s_mutex);
        p = s_instance.load(std::memory_order_relaxed);
        if (!p) {
            p = new T();
            s_instance.store(p, std::memory_order_release);
            RegisterSingletonCleanup(&singleton<T>::destroy);
        }
        return p;
    }

    // Destroys the instance, if any; a later instance() creates a new one.
    // Registered with the clean-up list; tests call it to start afresh.
    static void destroy();

    // Whether an instance exists now; never creates one.
    static bool exists() { return s_instance.load(std::memory_order_acquire) != nullptr; }

    static std::recursive_mutex& mutex() { return s_mutex; }

protected:
    singleton() = default;

private:
    static inline std::atomic<T*> s_instance{nullptr};
    static inline std::recursive_mutex s_mutex;
};

// Defined outside the class, so not an inline function: its address is the
// one the clean-up list tells entries apart by, and it must be the same in
// every module of the process, which -fvisibility-inlines-hidden does not
// keep for an inline member function (each module would take its own copy's
// address, and the instance would be listed once per module).
template <class T>
void singleton<T>::destroy() {
    std::lock_guard<std::recursive_mutex> lock(s_mutex);
    T* p = s_instance.exchange(nullptr, std::memory_order_acq_rel);
    delete p;
}

}  // namespace ywCore
