// The calls the RPC server has received, waiting for one of a fixed number of
// handler threads. A call that finds every thread busy waits its turn (first
// come, first served) instead of being refused.
//
// The requests it holds are bounded by a budget of bytes. When a call does not
// fit, the connection holding the most gives way: its newest waiting call is
// refused to make room, as long as that connection would still hold more than
// the newcomer's. So a call is refused only when its own connection holds at
// least as much as any other, and a client with one call at a time is served
// beside one that floods.
//
// Parsing a large request takes several times its size (its data travels as
// one number an element), so only a few large calls run at once; small calls
// pass the large ones that wait for their turn.
//
// A call goes to the handler thread that became idle last: a thread that has
// slept long may sit on a processor that has gone idle too, and waking that
// costs far more than the call's own hand-over. When nothing waits and a
// handler is free, one call at a time runs on the thread that received it,
// with no hand-over at all.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CallQueue {
  public:
    struct Call {
        std::function<void()> run;     // on a handler thread
        std::function<void()> refuse;  // when it gives way; on the pushing thread
    };

    struct Limits {
        int threads;
        // Request bytes held at most, waiting or running.
        size_t budgetBytes;
        // From this size on a request is large; at most largeAtOnce run at once.
        size_t largeBytes;
        int largeAtOnce;
        // Calls that may run on the thread that pushes them, when nothing
        // waits and a handler is free (a hand-over costs more than a short
        // call itself); they count among the handlers. The pushing thread
        // is gRPC's, which receives other calls meanwhile on its other
        // threads: keep this below their number.
        int onReceivingThread;
    };

    explicit CallQueue(const Limits &limits);
    // Runs what is still queued, then ends the threads.
    ~CallQueue();
    CallQueue(const CallQueue &) = delete;
    CallQueue &operator=(const CallQueue &) = delete;

    // connection names the connection the call came on; bytes is what its
    // request holds until it has run. The call runs on the calling thread
    // (when mayRunHere, see Limits::onReceivingThread), waits for a handler
    // thread, or is refused.
    void push(const std::string &connection, size_t bytes, Call call, bool mayRunHere = true);
    // Whether a call of connection is waiting or running.
    bool busy(const std::string &connection) const;

  private:
    struct Waiting {
        std::string connection;
        size_t bytes;
        Call call;
    };
    struct Held {
        size_t bytes = 0;
        int waiting = 0;
        int running = 0;
    };
    // One handler thread's wake-up, for handing calls to the one idle last.
    struct Idle {
        std::condition_variable wake;
        bool woken = false;
    };
    void serve();
    // Wakes the handler thread that became idle last, if any. Called with mutex_ held.
    void wakeOne();
    bool large(size_t bytes) const { return bytes >= limits_.largeBytes; }
    // The first waiting call that may run now; calls_.end() when none.
    std::deque<Waiting>::iterator nextToRun();
    // Refuses waiting calls of heavier connections until bytes of connection
    // fit; false when they cannot be made to fit. Called with mutex_ held.
    bool makeRoom(const std::string &connection, size_t bytes, std::vector<Call> &refused);
    void release(const std::string &connection, size_t bytes, bool ran);
    // With mutex_ held: whether a call of bytes may start now, and the counts
    // as one starts and ends.
    bool mayStart(size_t bytes) const;
    void started(Held &use, size_t bytes);
    void finished(const std::string &connection, size_t bytes);

    const Limits limits_;
    mutable std::mutex mutex_;
    std::vector<Idle *> idle_;  // the one idle last at the back
    std::deque<Waiting> calls_;
    std::map<std::string, Held> held_;
    size_t total_ = 0;
    int largeRunning_ = 0;
    int running_ = 0;      // on handler threads and on the threads that push
    int runningHere_ = 0;  // on the threads that push
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};
