// Tasks handed to the front end's thread from other threads (the end of a
// sign-in): post() queues a task and wakes that thread, which runs what is
// queued with runAll() between the events it handles.
#pragma once

#include <deque>
#include <functional>
#include <mutex>

namespace orvo {

class TaskQueue {
public:
    // wake is called after each post, on the posting thread.
    explicit TaskQueue(std::function<void()> wake) : wake_(std::move(wake)) {}

    // Safe from any thread; after close() the task is dropped.
    void post(std::function<void()> task);
    // Runs the queued tasks, and those they post, on the calling thread.
    void runAll();
    // Drops what is queued and everything posted later.
    void close();

private:
    std::function<void()> wake_;
    std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;  // guarded by mutex_
    bool closed_ = false;                      // guarded by mutex_
};

}  // namespace orvo
