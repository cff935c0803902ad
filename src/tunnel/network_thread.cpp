#include "tunnel/network_thread.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "platform/output.h"

namespace orvo {

NetworkThread::NetworkThread() : context_(std::make_unique<asio::io_context>(1)) {
    thread_ = std::thread([this] {
        auto guard = asio::make_work_guard(*context_);
        for (;;) {
            try {
                context_->run();
                return;
            } catch (const std::exception& ex) {
                // A task that threw is a bug; the loop itself carries on.
                printLine(std::string("network thread: ") + ex.what());
            }
        }
    });
}

NetworkThread::~NetworkThread() { stop(); }

void NetworkThread::post(std::function<void()> work) { asio::post(*context_, std::move(work)); }

void NetworkThread::stop() {
    if (!thread_.joinable()) return;
    context_->stop();
    if (isCurrent()) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

}  // namespace orvo
