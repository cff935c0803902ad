#include "tunnel/network_thread.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "platform/output.h"

namespace orvo {

// What the thread itself holds on to: the loop outlives the NetworkThread
// object when that object is destroyed by one of the loop's own tasks.
struct NetworkThread::Shared {
    asio::io_context context{1};
    std::atomic<bool> ended{false};
};

NetworkThread::NetworkThread() : shared_(std::make_shared<Shared>()), context_(&shared_->context) {
    thread_ = std::thread([shared = shared_] {
        {
            auto guard = asio::make_work_guard(shared->context);
            for (;;) {
                try {
                    shared->context.run();
                    break;
                } catch (const std::exception& ex) {
                    // A task that threw is a bug; the loop itself carries on.
                    printLine(std::string("network thread: ") + ex.what());
                }
            }
        }
        shared->ended = true;
        // The last owner may be this thread: the loop and the tasks it still
        // holds are then destroyed here, outside run().
    });
    id_ = thread_.get_id();
}

NetworkThread::~NetworkThread() { stop(); }

bool NetworkThread::hasEnded() const { return shared_->ended.load(); }

void NetworkThread::post(std::function<void()> work) { asio::post(*context_, std::move(work)); }

void NetworkThread::stop() {
    if (!thread_.joinable()) return;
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
