#include "core/base/singleton.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace ywCore {
namespace {

// Both are never destroyed: a thread that is still running while the
// process exits (a monitor that logs, say) may make its first singleton then
// and register it after the exit handlers have run.
std::mutex& cleanup_lock() {
    static std::mutex* const m = new std::mutex;
    return *m;
}

std::vector<SingletonCleanupFn>& cleanup_list() {
    static std::vector<SingletonCleanupFn>* const list = new std::vector<SingletonCleanupFn>;
    return *list;
}

}  // namespace

void RegisterSingletonCleanup(SingletonCleanupFn fn) {
    std::lock_guard<std::mutex> lock(cleanup_lock());
    auto& list = cleanup_list();
    if (std::find(list.begin(), list.end(), fn) == list.end()) list.push_back(fn);
}

void RunSingletonCleanups() {
    // Destroy functions take their own type's mutex; holding the list lock
    // while they run would invert the creation order (type mutex, then list
    // lock) and could deadlock against a concurrent first creation. So the
    // list is taken out under the lock and run without it.
    std::vector<SingletonCleanupFn> run;
    {
        std::lock_guard<std::mutex> lock(cleanup_lock());
        run.swap(cleanup_list());
    }
    try {
        for (auto it = run.rbegin(); it != run.rend(); ++it) (*it)();
    } catch (...) {
        // A failed run leaves the list as it was, before any registration
        // that came in meanwhile.
        std::lock_guard<std::mutex> lock(cleanup_lock());
        auto& list = cleanup_list();
        for (SingletonCleanupFn fn : list) {
            if (std::find(run.begin(), run.end(), fn) == run.end()) run.push_back(fn);
        }
        list.swap(run);
        throw;
    }
}

}  // namespace ywCore
