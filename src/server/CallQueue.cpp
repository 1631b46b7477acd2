#include "server/CallQueue.h"

#include <utility>

CallQueue::CallQueue(int threads) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { serve(); });
}

CallQueue::~CallQueue() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    ready_.notify_all();
    for (std::thread &thread : threads_) thread.join();
}

void CallQueue::push(std::function<void()> call) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(std::move(call));
    }
    ready_.notify_one();
}

void CallQueue::serve() {
    for (;;) {
        std::function<void()> call;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            ready_.wait(lock, [this] { return stopping_ || !calls_.empty(); });
            if (calls_.empty()) return;  // stopping, and nothing left to run
            call = std::move(calls_.front());
            calls_.pop_front();
        }
        call();
    }
}
