/*
 * A mutex-guarded deque of tasks: post appends and wakes, runAll pops one at a time, and close
 * marks the queue closed and empties it.
 */
#include "app/task_queue.h"

#include <utility>

namespace orvo {

void TaskQueue::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        tasks_.push_back(std::move(task));
    }
    wake_();
}

void TaskQueue::runAll() {
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard lock(mutex_);
            if (tasks_.empty()) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        // Runs outside the lock, so a task may post more.
        task();
    }
}

void TaskQueue::close() {
    // Declared before the lock, so the dropped tasks are destroyed after the mutex is released.
    std::deque<std::function<void()>> dropped;
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(tasks_);
}

}  // namespace orvo
