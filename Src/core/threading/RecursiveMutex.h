#pragma once
// A recursive mutex for the classes whose headers are included widely: it
// behaves like boost::recursive_mutex (the same construction failure) but
// keeps Boost.Thread out of those headers. Usable with std::lock_guard and
// std::unique_lock.
#include <pthread.h>

namespace ywCore {

class RecursiveMutex {
public:
    // Throws boost::thread_resource_error when the mutex cannot be created.
    RecursiveMutex();
    ~RecursiveMutex();

    RecursiveMutex(const RecursiveMutex&) = delete;
    RecursiveMutex& operator=(const RecursiveMutex&) = delete;

    void lock();
    bool try_lock();
    void unlock();

private:
    pthread_mutex_t m_mutex;
};

}  // namespace ywCore
