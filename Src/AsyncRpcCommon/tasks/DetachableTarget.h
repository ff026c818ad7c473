#pragma once
// A way to call an object from other threads, or from objects that may
// outlive it: calls reach the object only until Detach, and Detach waits for
// the calls already inside it, after which the object may go away. Calls
// made by the detaching thread itself (an object destroyed from inside one
// of its own calls) are not waited for.
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace ywAsyncRpcCommon {

template <class T>
class DetachableTarget {
public:
    explicit DetachableTarget(T* target) : m_target(target) {}

    DetachableTarget(const DetachableTarget&) = delete;
    DetachableTarget& operator=(const DetachableTarget&) = delete;

    // Calls fn with the target while it is attached; false, without calling,
    // once it is detached.
    template <class Fn>
    bool Call(Fn&& fn) {
        T* target = Enter();
        if (!target) return false;
        struct Leave {
            DetachableTarget& gate;
            ~Leave() { gate.Exit(); }
        } leave{*this};
        std::forward<Fn>(fn)(*target);
        return true;
    }

    // No call reaches the target after this returns.
    void Detach() {
        std::unique_lock<std::mutex> lock(m_lock);
        m_target = nullptr;
        const auto self = std::this_thread::get_id();
        m_idle.wait(lock, [&] {
            for (const auto& id : m_inside) {
                if (id != self) return false;
            }
            return true;
        });
    }

private:
    T* Enter() {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_target) m_inside.push_back(std::this_thread::get_id());
        return m_target;
    }
    void Exit() {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            const auto self = std::this_thread::get_id();
            for (auto it = m_inside.begin(); it != m_inside.end(); ++it) {
                if (*it == self) {
                    m_inside.erase(it);
                    break;
                }
            }
        }
        m_idle.notify_all();
    }

    std::mutex m_lock;
    std::condition_variable m_idle;
    // One entry per call in progress, by the calling thread.
    std::vector<std::thread::id> m_inside;
    T* m_target;
};

}  // namespace ywAsyncRpcCommon
