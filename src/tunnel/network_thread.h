// The network thread: one event loop that owns the UDP transport, the
// engine, lwIP, the local listeners and every relay. Other threads reach that
// state only by posting work here, so the hot path needs no lock.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <type_traits>

#include "core/error.h"

namespace asio {
class io_context;
}

namespace orvo {

namespace detail {
template <typename R>
struct IsResult : std::false_type {};
template <typename T>
struct IsResult<std::expected<T, Error>> : std::true_type {};
}  // namespace detail

class NetworkThread {
public:
    NetworkThread();
    // Stops the loop and joins the thread. Destroyed from a task on its own
    // thread, it ends the loop and leaves the rest of the teardown to the
    // thread itself, which lets go of the loop once the loop has returned.
    ~NetworkThread();
    NetworkThread(const NetworkThread&) = delete;
    NetworkThread& operator=(const NetworkThread&) = delete;

    asio::io_context& context() { return *context_; }
    bool isCurrent() const { return std::this_thread::get_id() == id_; }
    // True once the loop has returned: posted work no longer runs.
    bool hasEnded() const;

    // Queues work for the network thread.
    void post(std::function<void()> work);

    // Runs work on the network thread and waits for its result; runs it at
    // once when called from the network thread itself. When the loop ends
    // before the work ran, the work is dropped and the caller gets the error
    // "network thread stopped" (for results that can carry one), false,
    // null or nothing.
    template <typename F>
    auto call(F work) -> std::invoke_result_t<F> {
        using R = std::invoke_result_t<F>;
        if (isCurrent()) return work();
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(work));
        std::future<R> result = task->get_future();
        if (!runAndWait([task] { (*task)(); })) return stoppedResult<R>();
        return result.get();
    }

    // Lets the loop run until its tasks have ended (at most two seconds),
    // then ends it (work still pending is dropped) and joins the thread.
    void stop();

private:
    template <typename R>
    static R stoppedResult() {
        if constexpr (std::is_void_v<R>) {
            return;
        } else if constexpr (detail::IsResult<R>::value) {
            return fail("network thread stopped");
        } else {
            return R{};
        }
    }

    // Posts work and waits until it has run, or until the loop has ended
    // without running it (false). The loop runs one task at a time, so once
    // it has returned, what did not run by then never will.
    bool runAndWait(std::function<void()> work);

    struct Shared;
    std::shared_ptr<Shared> shared_;  // also held by the thread
    asio::io_context* context_;
    std::thread thread_;
    std::thread::id id_;
};

}  // namespace orvo
