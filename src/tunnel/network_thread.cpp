#include "tunnel/network_thread.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <condition_variable>
#include <mutex>
#include <optional>

#include "platform/output.h"

namespace orvo {

// What the thread itself holds on to: the loop outlives the NetworkThread
// object when that object is destroyed by one of the loop's own tasks.
struct NetworkThread::Shared {
    asio::io_context context{1};
    // Keeps run() going while the loop is idle; dropped when the stop begins.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard{context.get_executor()};
    std::atomic<bool> ended{false};
    // Signalled when the loop has returned, and when work that a caller
    // waits for has run.
    std::mutex endedLock;
    std::condition_variable endedSignal;
};

namespace {

// How long a stop lets the tasks that the close woke run to their end.
constexpr auto kDrainTime = std::chrono::seconds(2);

}  // namespace

NetworkThread::NetworkThread() : shared_(std::make_shared<Shared>()), context_(&shared_->context) {
    thread_ = std::thread([shared = shared_] {
        for (;;) {
            try {
                shared->context.run();
                break;
            } catch (const std::exception& ex) {
                // A task that threw is a bug; the loop itself carries on.
                printLine(std::string("network thread: ") + ex.what());
            }
        }
        shared->guard.reset();
        {
            std::lock_guard lock(shared->endedLock);
            shared->ended = true;
        }
        shared->endedSignal.notify_all();
        // The last owner may be this thread: the loop and the tasks it still
        // holds are then destroyed here, outside run().
    });
    id_ = thread_.get_id();
}

NetworkThread::~NetworkThread() { stop(); }

bool NetworkThread::hasEnded() const { return shared_->ended.load(); }

void NetworkThread::post(std::function<void()> work) { asio::post(*context_, std::move(work)); }

bool NetworkThread::runAndWait(std::function<void()> work) {
    // Held here too: the work may destroy this object from the loop.
    const std::shared_ptr<Shared> shared = shared_;
    // Guarded by the lock of the end signal, which also tells the waiter
    // that the work has run.
    auto ran = std::make_shared<bool>(false);
    post([raw = shared.get(), work = std::move(work), ran] {
        work();
        {
            std::lock_guard lock(raw->endedLock);
            *ran = true;
        }
        raw->endedSignal.notify_all();
    });
    std::unique_lock lock(shared->endedLock);
    shared->endedSignal.wait(lock, [&] { return *ran || shared->ended.load(); });
    return *ran;
}

void NetworkThread::stop() {
    if (!thread_.joinable()) return;
    if (!isCurrent()) {
        // Without the guard, run() returns by itself once every task has
        // ended and every socket operation has completed. A loop left with
        // nothing outstanding is destroyed at once; one stopped with
        // operations still in flight must wait for them when it is
        // destroyed, and on Windows a completion that never arrives would
        // hold that wait for ever.
        asio::post(*context_, [shared = shared_.get()] { shared->guard.reset(); });
        std::unique_lock lock(shared_->endedLock);
        shared_->endedSignal.wait_for(lock, kDrainTime, [this] { return shared_->ended.load(); });
    }
    context_->stop();
    if (isCurrent()) {
        // A task of the loop itself: the loop returns once this task is done,
        // and the thread, which shares the loop, finishes the teardown.
        thread_.detach();
    } else {
        thread_.join();
    }
}

}  // namespace orvo
