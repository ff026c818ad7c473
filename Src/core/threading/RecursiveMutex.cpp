#include "core/threading/RecursiveMutex.h"

#include <boost/thread/exceptions.hpp>
#include <boost/throw_exception.hpp>
#include <cstdlib>

namespace ywCore {

namespace {

// A call that cannot fail on a valid mutex; a failure means a corrupt or
// foreign mutex, and going on would break mutual exclusion.
void Verify(int result) {
    if (result != 0) std::abort();
}

}  // namespace

RecursiveMutex::RecursiveMutex() {
    pthread_mutexattr_t attr;
    const int initAttr = pthread_mutexattr_init(&attr);
    if (initAttr != 0) {
        boost::throw_exception(boost::thread_resource_error(
            initAttr, "RecursiveMutex constructor failed in pthread_mutexattr_init"));
    }
    const int setType = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (setType != 0) {
        pthread_mutexattr_destroy(&attr);
        boost::throw_exception(boost::thread_resource_error(
            setType, "RecursiveMutex constructor failed in pthread_mutexattr_settype"));
    }
    const int init = pthread_mutex_init(&m_mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    if (init != 0) {
        boost::throw_exception(boost::thread_resource_error(
            init, "RecursiveMutex constructor failed in pthread_mutex_init"));
    }
}

RecursiveMutex::~RecursiveMutex() {
    pthread_mutex_destroy(&m_mutex);
}

void RecursiveMutex::lock() {
    Verify(pthread_mutex_lock(&m_mutex));
}

// EBUSY (another thread holds it) and EAGAIN (the recursion count is at its
// limit) both mean the caller does not get the lock.
bool RecursiveMutex::try_lock() {
    return pthread_mutex_trylock(&m_mutex) == 0;
}

void RecursiveMutex::unlock() {
    Verify(pthread_mutex_unlock(&m_mutex));
}

}  // namespace ywCore
