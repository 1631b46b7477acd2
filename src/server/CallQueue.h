// The calls the RPC server has received, waiting for one of a fixed number of
// handler threads. A call that finds every thread busy waits its turn (first
// come, first served) instead of being refused; what the queue holds is
// bounded by the memory of its requests, each within its method's limit.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class CallQueue {
  public:
    explicit CallQueue(int threads);
    // Runs what is still queued, then ends the threads.
    ~CallQueue();
    CallQueue(const CallQueue &) = delete;
    CallQueue &operator=(const CallQueue &) = delete;

    void push(std::function<void()> call);

  private:
    void serve();

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> calls_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};
