// The queue of messages that wait for a plug-in to register: its bound,
// the order it hands them on in (also to messages that come while it does),
// the ends of the waits, and the usage count it holds meanwhile.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Agent.Service.Lib/plugins/PluginMessageQueue.h"
#include "core/threading/AtomicCounter.h"
#include "core/threading/ResetEvents.h"
#include "wait_until.h"

namespace {

using Admission = PluginMessageQueue::Admission_t;

// What the deliveries of the test's queue got, in order: "<name>:<device>"
// or "<name>!<error text>".
struct Recorder {
    std::vector<std::string> got;

    // The maker of a named delivery, as the queue takes it.
    PluginMessageQueue::DeliveryMaker_t Delivery(const std::string& name) {
        return [this, name] { return Make(name); };
    }
    // A delivery that records what it got and returns the event, if any.
    PluginMessageQueue::Delivery_t Make(const std::string& name,
                                        ywCore::event_handle_t queued = {}) {
        return [this, name, queued](const WorkerProcessProxy_t* proxy,
                                    const std::exception_ptr& error) {
            if (error) {
                try {
                    std::rethrow_exception(error);
                } catch (const std::exception& e) {
                    got.push_back(name + "!" + e.what());
                }
            } else {
                got.push_back(name + ":" + (proxy ? proxy->GetDeviceID() : std::string("<null>")));
            }
            return queued;
        };
    }
};

const auto kNotReady = [] { return false; };
const auto kReady = [] { return true; };

WorkerProcessProxy_t Proxy(bool notify) {
    return WorkerProcessProxy_t(notify ? "dev-notify" : "dev");
}

std::exception_ptr TimeoutError(DWORD timeoutMs) {
    return std::make_exception_ptr(std::runtime_error("after " + std::to_string(timeoutMs)));
}

TEST(PluginMessageQueue, AdmitsUpToItsBoundAndHandsOnInOrderOnceReady) {
    auto usage = std::make_shared<ywCore::AtomicCounter_t>();
    PluginMessageQueue queue(3, usage);
    Recorder r;
    // Ready with nothing waiting: the caller goes on itself, and no
    // delivery is made.
    int made = 0;
    const auto counted = [&] {
        ++made;
        return r.Make("x");
    };
    EXPECT_EQ(Admission::kReady, queue.Admit(kReady, counted, false, 10, 1000));
    EXPECT_EQ(0, made);
    EXPECT_EQ(0, usage->get());

    EXPECT_EQ(Admission::kQueued, queue.Admit(kNotReady, r.Delivery("a"), false, 10, 1000));
    EXPECT_EQ(1, usage->get());
    EXPECT_EQ(Admission::kQueued, queue.Admit(kNotReady, r.Delivery("b"), true, 10, 1000));
    // Ready, but two wait before it: it waits too, behind them.
    EXPECT_EQ(Admission::kQueued, queue.Admit(kReady, r.Delivery("c"), false, 10, 1000));
    EXPECT_EQ(Admission::kFull, queue.Admit(kNotReady, r.Delivery("d"), false, 10, 1000));
    EXPECT_EQ(3u, queue.Size());
    // One count for all that wait.
    EXPECT_EQ(1, usage->get());
    EXPECT_TRUE(r.got.empty());

    queue.Drain(Proxy, 1000);
    EXPECT_EQ((std::vector<std::string>{"a:dev", "b:dev-notify", "c:dev"}), r.got);
    EXPECT_EQ(0u, queue.Size());
    EXPECT_EQ(0, usage->get());
    EXPECT_EQ(Admission::kQueued, queue.Admit(kNotReady, r.Delivery("e"), false, 10, 1000));
}

// A message that comes while the waiting ones are handed on goes after them,
// even when the plug-in is ready by then, and the same drain hands it on.
TEST(PluginMessageQueue, AMessageAdmittedWhileHandingOnGoesAfterTheWaitingOnes) {
    auto usage = std::make_shared<ywCore::AtomicCounter_t>();
    PluginMessageQueue queue(8, usage);
    Recorder r;
    std::vector<Admission> lateAdmissions;
    const auto first = r.Make("a");
    const auto delivery = [&](const WorkerProcessProxy_t* proxy, const std::exception_ptr& error) {
        first(proxy, error);
        lateAdmissions.push_back(queue.Admit(kReady, r.Delivery("late"), false, 10, 1000));
        // A second drain while one runs leaves the work to it.
        queue.Drain(Proxy, 1000);
        return ywCore::event_handle_t();
    };
    ASSERT_EQ(
        Admission::kQueued,
        queue.Admit(
            kNotReady, [&] { return PluginMessageQueue::Delivery_t(delivery); }, false, 10, 1000));
    ASSERT_EQ(Admission::kQueued, queue.Admit(kNotReady, r.Delivery("b"), false, 10, 1000));
    queue.Drain(Proxy, 1000);
    EXPECT_EQ((std::vector<Admission>{Admission::kQueued}), lateAdmissions);
    EXPECT_EQ((std::vector<std::string>{"a:dev", "b:dev", "late:dev"}), r.got);
    EXPECT_EQ(0, usage->get());
    EXPECT_EQ(Admission::kReady, queue.Admit(kReady, r.Delivery("next"), false, 10, 1000));
}

// A message handed to other threads is followed by the next only once its
// event is set; a message whose event is not set within the step wait
// lets the rest go on without waits.
TEST(PluginMessageQueue, TheNextMessageIsHandedOnOnceTheOneBeforeIsQueued) {
    PluginMessageQueue queue(8, nullptr);
    Recorder r;
    ywCore::manualresetevent queued;
    bool queuedBeforeB = false;
    queue.Admit(
        kNotReady, [&] { return r.Make("a", queued.GetHandle()); }, false, 10, 1000);
    queue.Admit(
        kNotReady,
        [&]() -> PluginMessageQueue::Delivery_t {
            return [&](const WorkerProcessProxy_t*, const std::exception_ptr&) {
                queuedBeforeB = ywCore::WaitForSingleEvent(queued.GetHandle(), 0) == 0;
                r.got.push_back("b");
                return ywCore::event_handle_t();
            };
        },
        false, 10, 1000);
    std::thread drain([&] { queue.Drain(Proxy, 60000); });
    ASSERT_TRUE(zvtest::WaitUntil([&] { return queue.Size() == 1; }));
    queued.set();
    drain.join();
    EXPECT_TRUE(queuedBeforeB);
    EXPECT_EQ((std::vector<std::string>{"a:dev", "b"}), r.got);

    // Events that are never set: one step wait, then no more.
    ywCore::manualresetevent never;
    for (const char* name : {"c", "d", "e"}) {
        queue.Admit(
            kNotReady, [&, name] { return r.Make(name, never.GetHandle()); }, false, 10, 1000);
    }
    queue.Drain(Proxy, 50);
    EXPECT_EQ((std::vector<std::string>{"a:dev", "b", "c:dev", "d:dev", "e:dev"}), r.got);
}

TEST(PluginMessageQueue, EndedWaitsFailInOrderWithTheirOwnWaitAndTheOthersStay) {
    auto usage = std::make_shared<ywCore::AtomicCounter_t>();
    PluginMessageQueue queue(8, usage);
    Recorder r;
    queue.Admit(kNotReady, r.Delivery("a"), false, 5.0, 1000);
    queue.Admit(kNotReady, r.Delivery("b"), false, 9.0, 5000);
    queue.Admit(kNotReady, r.Delivery("c"), false, 6.0, 2000);

    EXPECT_EQ(0u, queue.Expire(4.9, TimeoutError));
    EXPECT_TRUE(r.got.empty());
    EXPECT_EQ(2u, queue.Expire(6.0, TimeoutError));
    EXPECT_EQ((std::vector<std::string>{"a!after 1000", "c!after 2000"}), r.got);
    EXPECT_EQ(1u, queue.Size());
    EXPECT_EQ(1, usage->get());

    EXPECT_EQ(1u, queue.Expire(100, TimeoutError));
    EXPECT_EQ("b!after 5000", r.got.back());
    EXPECT_EQ(0, usage->get());
}

TEST(PluginMessageQueue, FailingAllEndsEveryWaitAndADrainAfterItHandsOnNothing) {
    auto usage = std::make_shared<ywCore::AtomicCounter_t>();
    PluginMessageQueue queue(8, usage);
    Recorder r;
    queue.Admit(kNotReady, r.Delivery("a"), false, 50, 1000);
    queue.Admit(kNotReady, r.Delivery("b"), false, 50, 3000);
    queue.FailAll(TimeoutError);
    queue.Drain(Proxy, 1000);
    EXPECT_EQ((std::vector<std::string>{"a!after 1000", "b!after 3000"}), r.got);
    EXPECT_EQ(0, usage->get());
}

// A delivery that throws, or a proxy that cannot be made, ends only that
// message: the ones after it are still handed on.
TEST(PluginMessageQueue, AFailingDeliveryOrProxyEndsOnlyItsOwnMessage) {
    PluginMessageQueue queue(8, nullptr);
    Recorder r;
    const auto throwing = [](const WorkerProcessProxy_t*, const std::exception_ptr&) {
        throw std::runtime_error("delivery failed");
        return ywCore::event_handle_t();
    };
    queue.Admit(
        kNotReady, [&] { return PluginMessageQueue::Delivery_t(throwing); }, false, 50, 1000);
    queue.Admit(kNotReady, r.Delivery("no-proxy"), true, 50, 1000);
    queue.Admit(kNotReady, r.Delivery("b"), false, 50, 1000);
    queue.Drain(
        [](bool notify) {
            if (notify) throw std::runtime_error("no proxy");
            return WorkerProcessProxy_t("dev");
        },
        1000);
    EXPECT_EQ((std::vector<std::string>{"no-proxy!no proxy", "b:dev"}), r.got);
}

}  // namespace
