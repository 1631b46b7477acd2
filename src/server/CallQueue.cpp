/*
 * Admits calls against a shared byte budget and runs them on a fixed set of threads, or directly
 * on the receiving thread when nothing waits. push charges a call to its connection, evicting
 * waiting calls of heavier connections if the budget is short; serve picks waiting calls, and
 * finished gives their bytes back. held_, calls_, idle_ and the counters are shared under mutex_,
 * which the private helpers expect to be held already. Calls are run and refused outside that
 * lock, as they may take long.
 */
#include "server/CallQueue.h"

#include <algorithm>
#include <utility>

CallQueue::CallQueue(const Limits &limits) : limits_(limits) {
    for (int i = 0; i < limits_.threads; ++i) threads_.emplace_back([this] { serve(); });
}

CallQueue::~CallQueue() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        while (!idle_.empty()) wakeOne();
    }
    for (std::thread &thread : threads_) thread.join();
}

// Wakes the thread that went idle last. Taking it off the list at once makes a second wake-up go
// to another thread, and the woken flag tells a real wake-up from a spurious one.
void CallQueue::wakeOne() {
    if (idle_.empty()) return;
    Idle *last = idle_.back();
    idle_.pop_back();
    last->woken = true;
    last->wake.notify_one();
}

bool CallQueue::makeRoom(const std::string &connection, size_t bytes,
                         std::vector<Call> &refused) {
    // A call that could never fit is refused before others are evicted for it.
    if (bytes > limits_.budgetBytes) return false;
    const auto own = held_.find(connection);
    const size_t ownAfter = (own == held_.end() ? 0 : own->second.bytes) + bytes;
    while (total_ + bytes > limits_.budgetBytes) {
        // The heaviest other connection with a call still waiting.
        const std::string *heaviest = nullptr;
        // Starting from the caller's own total, new call included, means that only a strictly
        // heavier connection gives way. With a budget of 100, A holding 60 and B 10, a 40-byte
        // call from C needs room: A (60 > 40) loses a waiting call. Were A at 40, C would be
        // refused.
        size_t most = ownAfter;
        for (const auto &[name, use] : held_) {
            // Bytes of running calls count towards the weight, but only a waiting call can be
            // evicted.
            if (name != connection && use.waiting > 0 && use.bytes > most) {
                most = use.bytes;
                heaviest = &name;
            }
        }
        if (heaviest == nullptr) return false;
        // The search runs from the back, so the connection loses its newest call and its older
        // ones keep their place.
        for (auto newest = calls_.rbegin(); newest != calls_.rend(); ++newest) {
            if (newest->connection != *heaviest) continue;
            Waiting evicted = std::move(*newest);
            // The base of a reverse iterator is one element further on, hence the next. The erase
            // ends the use of newest, so the loop must break afterwards.
            calls_.erase(std::next(newest).base());
            // Passes the evicted call's own name: release may erase the held_ entry that heaviest
            // points into.
            release(evicted.connection, evicted.bytes, false);
            refused.push_back(std::move(evicted.call));
            break;
        }
    }
    return true;
}

void CallQueue::release(const std::string &connection, size_t bytes, bool ran) {
    const auto use = held_.find(connection);
    if (use == held_.end()) return;
    use->second.bytes -= bytes;
    total_ -= bytes;
    --(ran ? use->second.running : use->second.waiting);
    // An entry lives only while its connection has a call waiting or running; busy relies on this.
    if (use->second.waiting == 0 && use->second.running == 0) held_.erase(use);
}

// The cap on large calls keeps threads free for small ones: with 8 threads and 2 large at once, a
// third large call waits while small ones still start.
bool CallQueue::mayStart(size_t bytes) const {
    return running_ < limits_.threads && (!large(bytes) || largeRunning_ < limits_.largeAtOnce);
}

// Must be paired with finished for the same byte count, which decides again whether the call was
// large.
void CallQueue::started(Held &use, size_t bytes) {
    ++use.running;
    ++running_;
    if (large(bytes)) ++largeRunning_;
}

void CallQueue::finished(const std::string &connection, size_t bytes) {
    release(connection, bytes, true);
    --running_;
    if (large(bytes)) --largeRunning_;
}

void CallQueue::push(const std::string &connection, size_t bytes, Call call, bool mayRunHere) {
    std::vector<Call> refused;
    bool admitted = false;
    bool runHere = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        admitted = makeRoom(connection, bytes, refused);
        if (admitted) {
            Held &use = held_[connection];
            use.bytes += bytes;
            total_ += bytes;
            // Nothing waits and a handler is free: no hand-over at all.
            runHere = mayRunHere && calls_.empty() &&
                      runningHere_ < limits_.onReceivingThread && mayStart(bytes);
            if (runHere) {
                started(use, bytes);
                ++runningHere_;
            } else {
                ++use.waiting;
                // The call is moved away only when it was admitted, so the refusal below still has
                // it.
                calls_.push_back({connection, bytes, std::move(call)});
                wakeOne();
            }
        }
    }
    // Outside the lock: a refusal finishes a call with gRPC.
    for (Call &gaveWay : refused) gaveWay.refuse();
    if (!admitted) {
        call.refuse();
        return;
    }
    if (!runHere) return;
    call.run();
    // The request is freed before its bytes return to the budget; otherwise new calls could be
    // admitted while its memory is still in use.
    call = Call();
    std::lock_guard<std::mutex> lock(mutex_);
    finished(connection, bytes);
    --runningHere_;
    // A call that came meanwhile may have found every handler taken.
    if (nextToRun() != calls_.end()) wakeOne();
}

bool CallQueue::busy(const std::string &connection) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_.count(connection) != 0;
}

// Oldest call first, but once the large cap is reached the first small one overtakes: from large,
// large, small it picks the third. The end iterator means nothing may start now. running_ includes
// calls on receiving threads, so a worker can be idle and still find no free place.
std::deque<CallQueue::Waiting>::iterator CallQueue::nextToRun() {
    if (running_ >= limits_.threads) return calls_.end();
    if (largeRunning_ < limits_.largeAtOnce) return calls_.begin();
    return std::find_if(calls_.begin(), calls_.end(),
                        [this](const Waiting &w) { return !large(w.bytes); });
}

void CallQueue::serve() {
    // Lives on this thread's stack; idle_ points to it only while the thread waits, since wakeOne
    // removes it first.
    Idle idle;
    for (;;) {
        Waiting next;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // Checked again after each wake-up, because another thread may have taken the call in
            // the meantime.
            while (!(stopping_ && calls_.empty()) && nextToRun() == calls_.end()) {
                idle.woken = false;
                idle_.push_back(&idle);
                idle.wake.wait(lock, [&idle] { return idle.woken; });
            }
            const auto chosen = nextToRun();
            if (chosen == calls_.end()) return;  // stopping, and nothing left to run
            next = std::move(*chosen);
            calls_.erase(chosen);
            Held &use = held_[next.connection];
            --use.waiting;
            // Counted as running under the same lock that took it off the queue, so other threads
            // never see a free place that is already taken.
            started(use, next.bytes);
        }
        next.call.run();
        // The call is finished: its request is gone with it.
        next.call = Call();
        std::lock_guard<std::mutex> lock(mutex_);
        finished(next.connection, next.bytes);
        // A large call that waited for this one may run now, on another thread.
        if (large(next.bytes) && nextToRun() != calls_.end()) wakeOne();
    }
}
