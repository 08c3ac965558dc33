#include "shard/workerPool.h"

#include <pthread.h>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <limits>
#include <thread>

namespace {

// A short pause while a thread waits actively: it keeps the waiting core from hammering the
// cache line it watches (and leaves more of the core to its hyper-threaded sibling).
inline void pauseBriefly() {
#if defined(__x86_64__) || defined(__i386__)
    for (int i = 0; i < 16; ++i) _mm_pause();
#else
    std::this_thread::yield();
#endif
}

}  // namespace

// Every index of [0, n) is claimed once, by the thread that takes it from `next`; the caller of
// run() claims the rest of them itself, so when it is done claiming it needs to wait only for the
// tasks other threads are running. A pool thread that takes its ticket after that finds nothing
// left to claim and never touches the task, which may be gone by then.
struct WorkerPool::Job {
    const std::function<void(size_t)>* task = nullptr;
    size_t n = 0;
    std::atomic<size_t> next{0};
    std::atomic<size_t> done{0};     ///< claimed indices whose task has returned (or was skipped)
    std::atomic<bool> failed{false};  ///< a task threw: the indices claimed from then on are skipped
    std::mutex mutex;
    std::condition_variable finished;
    size_t failedAt = std::numeric_limits<size_t>::max();
    std::exception_ptr error;
};

WorkerPool::~WorkerPool() {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _stopping = true;
    }
    _wake.notify_all();
    for (std::thread& thread : _threads) thread.join();
}

void WorkerPool::_drain(Job& job) {
    for (;;) {
        const size_t i = job.next.fetch_add(1, std::memory_order_relaxed);
        if (i >= job.n) return;
        if (!job.failed.load(std::memory_order_relaxed)) {
            try {
                (*job.task)(i);
            } catch (...) {
                std::lock_guard<std::mutex> lock(job.mutex);
                if (i < job.failedAt) {
                    job.failedAt = i;
                    job.error = std::current_exception();
                }
                job.failed.store(true, std::memory_order_relaxed);
            }
        }
        if (job.done.fetch_add(1, std::memory_order_acq_rel) + 1 == job.n) {
            std::lock_guard<std::mutex> lock(job.mutex);
            job.finished.notify_all();
        }
    }
}

namespace {

// How long a pool thread that ran out of work keeps looking for more before it sleeps. Waking a
// sleeping thread takes tens of microseconds, as long as a whole threshold search of a shard, so a
// thread that goes on looking a little while serves a stream of queries without that delay.
constexpr auto kSpinTime = std::chrono::microseconds(300);
// How long a thread woken by prepare() looks for the run it was woken for.
constexpr auto kPreparedSpinTime = std::chrono::microseconds(1500);

}  // namespace

void WorkerPool::_work() {
    for (;;) {
        const auto spinUntil = std::chrono::steady_clock::now() + kSpinTime;
        auto looking = [&] {
            const auto now = std::chrono::steady_clock::now();
            return now < spinUntil || now.time_since_epoch().count() < _preparedUntil.load(std::memory_order_relaxed);
        };
        while (_ticketCount.load(std::memory_order_acquire) == 0 && looking()) {
            pauseBriefly();
        }
        std::shared_ptr<Job> job;
        {
            std::unique_lock<std::mutex> lock(_mutex);
            ++_sleeping;
            _wake.wait(lock, [this] { return _stopping || !_tickets.empty(); });
            --_sleeping;
            if (_stopping) return;
            job = std::move(_tickets.front());
            _tickets.pop_front();
            _ticketCount.store(_tickets.size(), std::memory_order_release);
        }
        if (job) _drain(*job);  // else woken by prepare(): look for the run on its way
    }
}

void WorkerPool::prepare(int threads) {
    if (threads <= 1) return;
    const auto until = std::chrono::steady_clock::now() + kPreparedSpinTime;
    _preparedUntil.store(until.time_since_epoch().count(), std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _grow(static_cast<size_t>(threads) - 1);
        // Threads still looking see the new deadline; sleeping ones get an empty ticket each.
        const size_t woken = static_cast<size_t>(std::count(_tickets.begin(), _tickets.end(), nullptr));
        const size_t wake = std::min(_sleeping - std::min(_sleeping, woken), static_cast<size_t>(threads) - 1);
        if (wake == 0) return;
        for (size_t h = 0; h < wake; ++h) _tickets.push_back(nullptr);
        _ticketCount.store(_tickets.size(), std::memory_order_release);
    }
    _wake.notify_all();
}

void WorkerPool::_grow(size_t threads) {
    // Under _mutex. A thread that cannot be started leaves the work to the threads there are.
    while (_threads.size() < threads) {
        try {
            _threads.emplace_back([this] { _work(); });
        } catch (const std::system_error&) {
            return;
        }
    }
}

void WorkerPool::run(size_t n, int threads, const std::function<void(size_t)>& task) {
    if (n == 0) return;
    const size_t helpers = std::min(n, static_cast<size_t>(std::max(threads, 1))) - 1;
    auto job = std::make_shared<Job>();
    job->task = &task;
    job->n = n;
    size_t sleeping = 0;
    if (helpers > 0) {
        std::lock_guard<std::mutex> lock(_mutex);
        _grow(helpers);
        for (size_t h = 0; h < helpers; ++h) _tickets.push_back(job);
        _ticketCount.store(_tickets.size(), std::memory_order_release);
        sleeping = _sleeping;
    }
    // Threads still looking for work take the tickets without being woken.
    if (sleeping == 1 || (sleeping > 0 && helpers == 1)) _wake.notify_one();
    else if (sleeping > 1) _wake.notify_all();
    _drain(*job);
    if (helpers > 0) {
        std::lock_guard<std::mutex> lock(_mutex);
        _tickets.erase(std::remove(_tickets.begin(), _tickets.end(), job), _tickets.end());
        _ticketCount.store(_tickets.size(), std::memory_order_release);
    }
    // The helpers end about when this thread does: waiting for them a short while without
    // sleeping spares the wake-up, which costs as much as a short task.
    const auto spinUntil = std::chrono::steady_clock::now() + kSpinTime;
    while (job->done.load(std::memory_order_acquire) != n && std::chrono::steady_clock::now() < spinUntil) {
        pauseBriefly();
    }
    {
        std::unique_lock<std::mutex> lock(job->mutex);
        job->finished.wait(lock, [&] { return job->done.load(std::memory_order_acquire) == n; });
    }
    if (job->error) std::rethrow_exception(job->error);
}

namespace {

// Never destroyed: their threads wait on them until the process ends, and joining those while the
// process exits (or while a Python module is unloaded) could stall the exit.
WorkerPool* g_pool = nullptr;
std::mutex* g_creating = new std::mutex;
std::once_flag g_atforkOnce;

// In a child made by fork() only the forking thread exists: the parent's pool, its threads and
// any lock another thread held are left behind, unused.
void forgetPoolInChild() {
    g_pool = nullptr;
    g_creating = new std::mutex;
}

}  // namespace

WorkerPool& WorkerPool::shared() {
    std::call_once(g_atforkOnce, [] { pthread_atfork(nullptr, nullptr, forgetPoolInChild); });
    std::lock_guard<std::mutex> lock(*g_creating);
    if (g_pool == nullptr) g_pool = new WorkerPool;
    return *g_pool;
}
