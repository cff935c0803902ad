// The network thread: one event loop that owns the UDP transport, the
// engine, lwIP, the local listeners and every relay. Other threads reach that
// state only by posting work here, so the hot path needs no lock.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <type_traits>

namespace asio {
class io_context;
}

namespace orvo {

class NetworkThread {
public:
    NetworkThread();
    ~NetworkThread();  // stops and joins
    NetworkThread(const NetworkThread&) = delete;
    NetworkThread& operator=(const NetworkThread&) = delete;

    asio::io_context& context() { return *context_; }
    bool isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

    // Queues work for the network thread.
    void post(std::function<void()> work);

    // Runs work on the network thread and waits for its result; runs it at
    // once when called from the network thread itself.
    template <typename F>
    auto call(F work) -> std::invoke_result_t<F> {
        using R = std::invoke_result_t<F>;
        if (isCurrent()) return work();
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(work));
        std::future<R> result = task->get_future();
        post([task] { (*task)(); });
        return result.get();
    }

    // Ends the loop (pending work is dropped) and joins the thread.
    void stop();

private:
    std::unique_ptr<asio::io_context> context_;
    std::thread thread_;
};

}  // namespace orvo
