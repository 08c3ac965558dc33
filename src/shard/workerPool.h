#pragma once
// WorkerPool: a few threads kept waiting for short parallel loops, such as one query searched in
// several stores at once, where starting threads for each call would cost as much as the work.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class WorkerPool {
  public:
    WorkerPool() = default;
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    /// Calls task(i) for every i in [0, n), on the calling thread and at most threads - 1 pool
    /// threads, and returns when every call has returned. Each thread takes the next index as
    /// it becomes free, so tasks of unequal cost still share out evenly; a pool thread that is
    /// slow to wake costs nothing, since the calling thread then takes its tasks. When tasks
    /// throw, no new index is handed out and the exception of the lowest failing index is
    /// rethrown. Safe to call from several threads at once.
    void run(size_t n, int threads, const std::function<void(size_t)>& task);

    /// Wakes up to threads - 1 pool threads that sleep, so that a run() expected soon (within
    /// about a millisecond) finds them ready: a thread takes tens of microseconds to wake, as
    /// long as a short task. Meant for the moments a caller spends preparing such a run.
    void prepare(int threads);

    /// The pool of this process. A child made by fork() gets a pool of its own on first use:
    /// the parent's threads do not exist there.
    static WorkerPool& shared();

  private:
    struct Job;
    void _grow(size_t threads);
    void _work();
    static void _drain(Job& job);

    std::mutex _mutex;
    std::condition_variable _wake;
    std::deque<std::shared_ptr<Job>> _tickets;  ///< one per pool thread a job asks for
    std::atomic<size_t> _ticketCount{0};        ///< _tickets.size(), read by spinning threads
    size_t _sleeping = 0;                       ///< pool threads waiting on _wake, under _mutex
    std::atomic<long long> _preparedUntil{0};   ///< steady_clock ticks: look for work until then
    std::vector<std::thread> _threads;
    bool _stopping = false;
};
