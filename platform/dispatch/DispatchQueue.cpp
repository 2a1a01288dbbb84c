/*
 * Runs blocks on queues, using pooled worker threads or the thread that called sync, and lets
 * threads wait through semaphores and groups. Each queue keeps its items in order: submit and
 * doSync append one, and takeRunnable picks what may start. DispatchQueueAccess::start then hands
 * an async block to the pool or wakes the sync caller, and finish frees the slot and starts what
 * follows. Blocks for the main queue go to the main loop's list instead. Two global counters tell
 * how many worker blocks are busy, and fork handlers rebuild the queues' state in a child process.
 */
#include "platform/dispatch/DispatchQueue.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <set>
#include <vector>

#include "platform/dispatch/ClockTesting.h"
#include "platform/dispatch/DetachedThread.h"
#include "platform/dispatch/Internal.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/dispatch/MainLoopTesting.h"
#include "platform/dispatch/WorkerThreads.h"

namespace sim::detail {

// A thread's stack of the queues whose blocks it is inside, innermost last. The deadlock check,
// currentLabel, getSpecific and the fork reset read it.
std::vector<Frame>& frames() {
    thread_local std::vector<Frame> f;
    return f;
}

namespace {

constexpr const char* kSyncDeadlock =
    "BUG IN CLIENT OF DISPATCH: dispatch_sync called on queue already owned by current thread";

// One elastic pool for every non-main queue. Leaked on purpose.
class Pool {
  public:
    void submit(std::function<void()> task) {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
        // idle_ still counts a worker that was notified but has not woken, so it is compared with
        // the queue length. With one idle worker, a first task wakes it; a second pushed before it
        // wakes gives 2 > 1 and starts a thread. A task thus need not wait for a running one to
        // end, which matters when blocks wait for each other.
        if (tasks_.size() > idle_) {
            ++threads_;
            try {
                startDetachedThread([this] { work(); });
            } catch (...) {
                --threads_;
                throw;
            }
        } else {
            cv_.notify_one();
        }
    }

  private:
    void work() {
        notifyThreadEvent(PTHREAD_INTROSPECTION_THREAD_START);
        // Declared before lock, so it is destroyed after it and the terminate event is sent with
        // mutex_ released.
        struct Leaving {
            ~Leaving() { notifyThreadEvent(PTHREAD_INTROSPECTION_THREAD_TERMINATE); }
        } leaving;
        std::unique_lock lock(mutex_);
        for (;;) {
            while (tasks_.empty()) {
                ++idle_;
                // A worker idle for ten seconds leaves. The predicate is checked once more at the
                // timeout, so a task pushed at the last moment is still taken.
                bool got = cv_.wait_for(lock, std::chrono::seconds(10),
                                        [this] { return !tasks_.empty(); });
                --idle_;
                if (!got) {
                    --threads_;
                    return;
                }
            }
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            task();
            task = nullptr;
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
    std::size_t idle_ = 0;
    std::size_t threads_ = 0;
};

Pool* gPool;

Pool& pool() {
    static std::once_flag once;
    std::call_once(once, [] {
        gPool = new Pool;
        // A forked child has none of the parent's workers (and perhaps a
        // lock one of them held): it starts a pool of its own.
        ::pthread_atfork(nullptr, nullptr, [] { gPool = new Pool; });
    });
    return *gPool;
}

}  // namespace

// Async blocks on queues other than main, counted from submit until their slot has been freed.
// Blocks run by sync and delayed blocks not yet posted are not counted.
std::atomic<std::size_t> gBlocksInFlight{0};
std::atomic<std::size_t> gBlocksWaiting{0};

// Those waiting until no block is busy, woken when one stops being busy.
struct Settling {
    std::mutex mutex;
    std::condition_variable cv;
    std::atomic<int> waiters{0};
};
Settling& settling() {
    return perProcess<Settling>();
}
void blockStoppedBeingBusy() {
    Settling& s = settling();
    if (s.waiters.load() == 0) return;
    std::lock_guard lock(s.mutex);
    s.cv.notify_all();
}

// Marks a worker block that waits on a semaphore or group: it is not busy,
// it waits for someone else.
struct WaitingGuard {
    // Settled once at construction, so the destructor takes back exactly what the constructor
    // added. A thread that is inside no block leaves the counter alone.
    const bool inBlock = !frames().empty();
    WaitingGuard() {
        if (inBlock) {
            ++gBlocksWaiting;
            blockStoppedBeingBusy();
        }
    }
    ~WaitingGuard() {
        if (inBlock) --gBlocksWaiting;
    }
    WaitingGuard(const WaitingGuard&) = delete;
    WaitingGuard& operator=(const WaitingGuard&) = delete;
};

// A forked child runs none of the blocks its parent posted to the main
// queue, and takes no lock a parent's thread held posting one.
MainState& mainState() {
    return perProcess<MainState>();
}

void postToMain(std::function<void()> block) {
    auto& s = mainState();
    std::lock_guard lock(s.mutex);
    s.blocks.push_back(std::move(block));
    s.cv.notify_all();
}

}  // namespace sim::detail

using sim::detail::Frame;
using sim::detail::FrameGuard;
using sim::detail::frames;

namespace {
// Lives on the stack of a thread blocked in doSync. Whoever sets ready must also notify while
// holding mutex, because the caller may destroy this object as soon as it gets the mutex and sees
// ready.
struct SyncWaiter {
    std::mutex mutex;
    std::condition_variable cv;
    bool ready = false;
};
}  // namespace

struct DispatchQueue::Impl {
    struct Item {
        Block block;
        bool exclusive = false;
        SyncWaiter* waiter = nullptr;  // a sync caller waiting for its turn
    };
    Impl();
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    std::mutex mutex;
    std::deque<Item> items;
    int running = 0;
    bool exclusiveRunning = false;
    // The queue owns this Impl, so the pointer forms a cycle. It lets a queue whose users have let
    // go still finish its work, and finish breaks it once the queue is idle.
    std::shared_ptr<DispatchQueue> keepAlive;  // set while work is pending

    // Takes the items that may start now.
    void takeRunnable(std::vector<Item>& out) {
        // The caller holds mutex and must then pass out to start(), since the slots already count
        // as taken. With items A, B, a barrier X and C, one call takes A and B; X follows once
        // both have finished, and C once X has. C cannot overtake X, because the scan stops at the
        // first item that may not start.
        while (!items.empty()) {
            Item& item = items.front();
            if (item.exclusive) {
                if (running > 0 || exclusiveRunning) return;
                exclusiveRunning = true;
                out.push_back(std::move(item));
                items.pop_front();
                return;
            }
            if (exclusiveRunning) return;
            ++running;
            out.push_back(std::move(item));
            items.pop_front();
        }
    }
    bool idle() const { return items.empty() && running == 0 && !exclusiveRunning; }
};

struct DispatchQueueAccess {
    static DispatchQueue::Impl* impl(DispatchQueue& q) { return q.impl_.get(); }
    static void start(DispatchQueue& q, std::vector<DispatchQueue::Impl::Item>& items) {
        for (auto& item : items) {
            // A sync item carries no block: its caller runs the block on its own thread and just
            // needs to be told that its turn has come.
            if (item.waiter) {
                std::lock_guard lock(item.waiter->mutex);
                item.waiter->ready = true;
                item.waiter->cv.notify_all();
                continue;
            }
            auto self = q.shared_from_this();
            sim::detail::pool().submit(
                [self, block = std::move(item.block), exclusive = item.exclusive] {
                    {
                        // The inner scope ends the block and its frame before the slot is freed,
                        // so the next exclusive item cannot overlap it.
                        FrameGuard guard(self.get(), exclusive, true);
                        block();
                    }
                    finish(*self, exclusive);
                    --sim::detail::gBlocksInFlight;
                    sim::detail::blockStoppedBeingBusy();
                });
        }
    }
    static void finish(DispatchQueue& q, bool exclusive) {
        std::vector<DispatchQueue::Impl::Item> runnable;
        std::shared_ptr<DispatchQueue> release;
        {
            std::lock_guard lock(q.impl_->mutex);
            if (exclusive) {
                q.impl_->exclusiveRunning = false;
            } else {
                --q.impl_->running;
            }
            q.impl_->takeRunnable(runnable);
            // Checked after takeRunnable, so an item just taken keeps the queue busy. The
            // reference is moved out under the lock but dropped after it, since dropping the last
            // one destroys the mutex itself.
            if (q.impl_->idle()) release = std::move(q.impl_->keepAlive);
        }
        start(q, runnable);
        // release (possibly the last reference) goes after everything else
    }
};

namespace {

// Every live queue, so that a forked child can forget what its parent's
// threads had under way: none of them exists there, so a block they were
// running would never finish and the queue would never run another. The
// fork takes every queue's lock first (they are never held two at a time
// elsewhere), so the child finds each queue's state whole.
struct QueueRegistry {
    std::mutex mutex;
    std::set<DispatchQueue::Impl*> impls;  // ordered: locked in one order
    // What a child dropped, kept reachable: the blocks' captures belong to
    // the parent and are not destroyed in the child.
    std::vector<std::pair<std::deque<DispatchQueue::Impl::Item>, std::shared_ptr<DispatchQueue>>>
        abandoned;
};

void lockQueuesBeforeFork();
void unlockQueuesInParent();
void resetQueuesInChild();

QueueRegistry& queueRegistry() {
    // Never deleted, so a queue destroyed during process exit can still unregister. The fork
    // handlers are installed once, along with the first queue.
    static QueueRegistry* registry = [] {
        auto* r = new QueueRegistry;
        ::pthread_atfork(lockQueuesBeforeFork, unlockQueuesInParent, resetQueuesInChild);
        return r;
    }();
    return *registry;
}

void lockQueuesBeforeFork() {
    auto& registry = queueRegistry();
    // Taking the registry first keeps queues from being created or destroyed until the fork is
    // over. It also fixes the order as registry, then queue, so no queue may be created or
    // destroyed while a queue's lock is held.
    registry.mutex.lock();
    for (auto* impl : registry.impls) impl->mutex.lock();
}

void unlockQueuesInParent() {
    auto& registry = queueRegistry();
    for (auto* impl : registry.impls) impl->mutex.unlock();
    registry.mutex.unlock();
}

// The child has only the forking thread: each queue keeps only the blocks
// that thread is inside, which it finishes as usual.
void resetQueuesInChild() {
    auto& registry = queueRegistry();
    std::size_t inFlight = 0;
    // In the child, just the async blocks this thread is inside will lower the counter again.
    // Forking from within one such block gives 1, which its completion takes back to 0.
    for (const Frame& frame : frames()) inFlight += frame.async ? 1 : 0;
    for (auto* impl : registry.impls) {
        registry.abandoned.emplace_back(std::move(impl->items), std::move(impl->keepAlive));
        impl->items.clear();
        impl->running = 0;
        impl->exclusiveRunning = false;
        // Rebuilds the slots that finish gives back as the surviving blocks return. Nested sync
        // calls on one concurrent queue count once per frame.
        for (const Frame& frame : frames()) {
            if (DispatchQueueAccess::impl(*frame.queue) != impl) continue;
            if (frame.exclusive) {
                impl->exclusiveRunning = true;
            } else {
                ++impl->running;
            }
            if (!impl->keepAlive) impl->keepAlive = frame.queue->shared_from_this();
        }
        impl->mutex.unlock();
    }
    sim::detail::gBlocksInFlight = inFlight;
    // The forking thread is inside fork, not inside a wait, and the parent's waiting threads do
    // not exist here.
    sim::detail::gBlocksWaiting = 0;
    registry.mutex.unlock();
}

}  // namespace

DispatchQueue::Impl::Impl() {
    auto& registry = queueRegistry();
    std::lock_guard lock(registry.mutex);
    registry.impls.insert(this);
}

DispatchQueue::Impl::~Impl() {
    auto& registry = queueRegistry();
    std::lock_guard lock(registry.mutex);
    registry.impls.erase(this);
}

DispatchQueue::DispatchQueue(std::string label, Kind kind, QoS qos)
    : label_(std::move(label)), kind_(kind), qos_(qos), impl_(std::make_unique<Impl>()) {}

DispatchQueue::~DispatchQueue() = default;

std::shared_ptr<DispatchQueue> DispatchQueue::main() {
    static auto* q = new std::shared_ptr<DispatchQueue>(
        new DispatchQueue("com.apple.main-thread", Kind::Main, QoS::UserInteractive));
    return *q;
}

std::shared_ptr<DispatchQueue> DispatchQueue::global(QoS qos) {
    static auto* queues = [] {
        auto* a = new std::array<std::shared_ptr<DispatchQueue>, 6>;
        const char* names[] = {"background",     "utility",          "default",
                               "user-initiated", "user-interactive", "default"};
        for (int i = 0; i < 6; ++i) {
            (*a)[i] = std::shared_ptr<DispatchQueue>(
                new DispatchQueue(std::string("com.apple.root.") + names[i] + "-qos",
                                  Kind::Concurrent, static_cast<QoS>(i)));
        }
        return a;
    }();
    int index = static_cast<int>(qos);
    if (qos == QoS::Unspecified) index = static_cast<int>(QoS::Default);
    return (*queues)[index];
}

std::shared_ptr<DispatchQueue> DispatchQueue::create(std::string label, Attributes attributes,
                                                     QoS qos) {
    return std::shared_ptr<DispatchQueue>(new DispatchQueue(
        std::move(label), attributes == Attributes::Serial ? Kind::Serial : Kind::Concurrent, qos));
}

void DispatchQueue::submit(Block block, bool barrier) {
    if (kind_ == Kind::Main) {
        sim::detail::postToMain(std::move(block));
        return;
    }
    // Raised before the block can start. Otherwise a quick worker could lower the count first and
    // wrap the unsigned value below zero.
    ++sim::detail::gBlocksInFlight;
    std::vector<Impl::Item> runnable;
    {
        std::lock_guard lock(impl_->mutex);
        if (!impl_->keepAlive) impl_->keepAlive = shared_from_this();
        // On a serial queue each item is exclusive, so takeRunnable lets one run at a time; on a
        // concurrent queue only barriers are.
        impl_->items.push_back({std::move(block), barrier || kind_ == Kind::Serial, nullptr});
        impl_->takeRunnable(runnable);
    }
    DispatchQueueAccess::start(*this, runnable);
}

void DispatchQueue::async(Block block) {
    submit(std::move(block), false);
}
void DispatchQueue::asyncBarrier(Block block) {
    submit(std::move(block), true);
}

void DispatchQueue::asyncAfter(sim::Duration delay, Block block) {
    asyncAfter(sim::Clock::now() + delay, std::move(block));
}

void DispatchQueue::asyncAfter(sim::Time deadline, Block block) {
    if (deadline <= sim::Clock::now()) {
        async(std::move(block));
        return;
    }
    // Shared, because either the scheduled entry or the late check below posts the block.
    // cancelScheduled returns true only if the entry has not been taken, so the block is posted
    // once, not twice.
    auto shared = std::make_shared<Block>(std::move(block));
    std::uint64_t id = sim::detail::scheduleAt(
        deadline, [self = shared_from_this(), shared] { self->async(*shared); });
    // The clock may have passed the deadline on another thread since the
    // check above, after its advance had looked for due items.
    if (deadline <= sim::Clock::now() && sim::detail::cancelScheduled(id)) async(*shared);
}

void DispatchQueue::sync(const Block& block) {
    doSync(block, false);
}
void DispatchQueue::syncBarrier(const Block& block) {
    doSync(block, true);
}

void DispatchQueue::doSync(const Block& block, bool barrier) {
    bool exclusive = barrier || kind_ != Kind::Concurrent;
    if (kind_ == Kind::Main && NSThread::isMainThread())
        sim::detail::fatal(sim::detail::kSyncDeadlock);
    if (exclusive) {
        // Looks through the whole stack: a block on serial queue A that syncs to B, whose block
        // syncs back to A, would wait for itself. Non-exclusive frames count too, since a barrier
        // waits for running to reach zero and this thread holds one of those slots.
        for (const Frame& f : frames()) {
            if (f.queue == this) sim::detail::fatal(sim::detail::kSyncDeadlock);
        }
    }
    if (kind_ == Kind::Main) {
        SyncWaiter waiter;
        std::exception_ptr error;
        // Capturing locals by reference works because this call does not return until ready is
        // set. An exception is carried back to the sync caller instead of reaching the main loop.
        sim::detail::postToMain([&] {
            try {
                block();
            } catch (...) {
                error = std::current_exception();
            }
            std::lock_guard lock(waiter.mutex);
            waiter.ready = true;
            waiter.cv.notify_all();
        });
        std::unique_lock lock(waiter.mutex);
        waiter.cv.wait(lock, [&] { return waiter.ready; });
        if (error) std::rethrow_exception(error);
        return;
    }
    // Declared before the Finish object below, so it is released later and the queue survives even
    // if finish drops keepAlive.
    auto self = shared_from_this();
    SyncWaiter waiter;
    std::vector<Impl::Item> runnable;
    {
        std::lock_guard lock(impl_->mutex);
        if (!impl_->keepAlive) impl_->keepAlive = self;
        // An empty block with a waiter reserves a place in the queue's order. On a free queue
        // takeRunnable returns this very item and start() sets ready right away; otherwise a later
        // finish on another thread does.
        impl_->items.push_back({nullptr, exclusive, &waiter});
        impl_->takeRunnable(runnable);
    }
    DispatchQueueAccess::start(*this, runnable);
    {
        std::unique_lock lock(waiter.mutex);
        waiter.cv.wait(lock, [&] { return waiter.ready; });
    }
    // Frees the slot even when block throws. The frame guard is declared later and so goes first,
    // which pops the frame before another item may start.
    struct Finish {
        DispatchQueue& q;
        bool exclusive;
        ~Finish() { DispatchQueueAccess::finish(q, exclusive); }
    } finish{*this, exclusive};
    FrameGuard guard(this, exclusive);
    block();
}

std::string DispatchQueue::currentLabel() {
    const auto& f = frames();
    if (!f.empty()) return f.back().queue->label();
    if (NSThread::isMainThread()) return "com.apple.main-thread";
    return "";
}

void DispatchQueue::setSpecific(const void* key, std::shared_ptr<void> value) {
    std::lock_guard lock(specificMutex_);
    if (value) {
        specific_[key] = std::move(value);
    } else {
        specific_.erase(key);
    }
}

std::shared_ptr<void> DispatchQueue::specific(const void* key) const {
    std::lock_guard lock(specificMutex_);
    auto it = specific_.find(key);
    return it == specific_.end() ? nullptr : it->second;
}

std::shared_ptr<void> DispatchQueue::getSpecific(const void* key) {
    // The innermost block's queue decides alone; a key missing there is not looked up on the
    // queues further out.
    const auto& f = frames();
    if (!f.empty()) return f.back().queue->specific(key);
    if (NSThread::isMainThread()) return main()->specific(key);
    return nullptr;
}

// ---------------------------------------------------------------- waits

namespace {

// Waits on cv until ready() or the deadline on the sim clock. Virtual mode:
// the deadline passes only when sim::advanceClock moves past it.
template <class Ready>
DispatchTimeoutResult waitUntil(std::mutex& mutex, std::condition_variable& cv, sim::Time deadline,
                                Ready ready) {
    sim::detail::WaitingGuard waiting;
    std::unique_lock lock(mutex);
    if (ready()) return DispatchTimeoutResult::success;
    if (!sim::isVirtualClock()) {
        auto realDeadline = std::chrono::steady_clock::time_point(deadline.time_since_epoch());
        // The predicate is tried once more at the timeout, so a signal arriving just then still
        // counts as success.
        bool ok = cv.wait_until(lock, realDeadline, ready);
        return ok ? DispatchTimeoutResult::success : DispatchTimeoutResult::timedOut;
    }
    if (sim::Clock::now() >= deadline) return DispatchTimeoutResult::timedOut;
    auto expired = std::make_shared<bool>(false);
    lock.unlock();
    // The wake entry locks the same mutex, so no wake-up is lost.
    std::uint64_t id = sim::detail::scheduleAt(deadline, [&mutex, &cv, expired] {
        std::lock_guard l(mutex);
        *expired = true;
        cv.notify_all();
    });
    lock.lock();
    bool ok = false;  // ready() may consume (a semaphore), so call it once per check
    // The clock may have passed the deadline on another thread between the
    // check above and scheduling, after its advance had looked for due items.
    cv.wait(lock, [&] {
        if (ready()) ok = true;
        return ok || *expired || sim::Clock::now() >= deadline;
    });
    lock.unlock();
    // The entry holds references to mutex and cv, so this function must not return while it can
    // still run. A successful cancel proves that it never will.
    if (!sim::detail::cancelScheduled(id)) {
        // It fired (or is firing): wait until it has let go of the mutex.
        lock.lock();
        cv.wait(lock, [&] { return *expired; });
    }
    return ok ? DispatchTimeoutResult::success : DispatchTimeoutResult::timedOut;
}

}  // namespace

struct DispatchSemaphore::State {
    std::mutex mutex;
    std::condition_variable cv;
    // Signals not yet consumed. A waiter takes one only after seeing a positive value, so waiting
    // cannot make it negative.
    long value = 0;
    long waiters = 0;
};

DispatchSemaphore::DispatchSemaphore(long value) : state_(std::make_shared<State>()) {
    state_->value = value;
}

bool DispatchSemaphore::signal() {
    std::lock_guard lock(state_->mutex);
    ++state_->value;
    state_->cv.notify_all();
    return state_->waiters > 0;
}

void DispatchSemaphore::wait() {
    sim::detail::WaitingGuard waiting;
    std::unique_lock lock(state_->mutex);
    ++state_->waiters;
    state_->cv.wait(lock, [&] { return state_->value > 0; });
    --state_->waiters;
    --state_->value;
}

DispatchTimeoutResult DispatchSemaphore::wait(sim::Duration timeout) {
    return wait(sim::Clock::now() + timeout);
}

DispatchTimeoutResult DispatchSemaphore::wait(sim::Time deadline) {
    auto st = state_;
    {
        std::lock_guard lock(st->mutex);
        ++st->waiters;
    }
    auto result = waitUntil(st->mutex, st->cv, deadline, [&] {
        // Testing and consuming happen in one step under the mutex, so two waiters cannot take the
        // same signal.
        if (st->value <= 0) return false;
        --st->value;
        return true;
    });
    std::lock_guard lock(st->mutex);
    --st->waiters;
    return result;
}

struct DispatchGroup::State {
    std::mutex mutex;
    std::condition_variable cv;
    // Enters minus leaves. While it is zero, notifies is empty, because notify adds to the list
    // only above zero and the leave that reaches zero empties it.
    long count = 0;
    std::vector<std::pair<std::shared_ptr<DispatchQueue>, DispatchQueue::Block>> notifies;
};

DispatchGroup::DispatchGroup() : state_(std::make_shared<State>()) {}

void DispatchGroup::enter() {
    std::lock_guard lock(state_->mutex);
    ++state_->count;
}

void DispatchGroup::leave() {
    std::vector<std::pair<std::shared_ptr<DispatchQueue>, DispatchQueue::Block>> notifies;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->count <= 0) {
            sim::detail::fatal(
                "BUG IN CLIENT OF LIBDISPATCH: Unbalanced call to dispatch_group_leave()");
        }
        if (--state_->count == 0) {
            notifies.swap(state_->notifies);
            state_->cv.notify_all();
        }
    }
    // With two members, the first leave brings count to 1 and posts nothing; the second reaches 0,
    // takes the list and posts it here, with the group's lock already released.
    for (auto& [queue, block] : notifies) queue->async(std::move(block));
}

void DispatchGroup::async(const std::shared_ptr<DispatchQueue>& queue, DispatchQueue::Block block) {
    // Entered before posting, so a wait or notify that follows cannot find the group empty while
    // the block is still queued.
    enter();
    DispatchGroup self = *this;
    queue->async([self, block = std::move(block)]() mutable {
        block();
        self.leave();
    });
}

void DispatchGroup::notify(const std::shared_ptr<DispatchQueue>& queue,
                           DispatchQueue::Block block) {
    {
        std::lock_guard lock(state_->mutex);
        // Tested under the lock that leave uses, so a block is either stored before the last leave
        // takes the list or posted at once below.
        if (state_->count > 0) {
            state_->notifies.emplace_back(queue, std::move(block));
            return;
        }
    }
    queue->async(std::move(block));
}

void DispatchGroup::wait() {
    sim::detail::WaitingGuard waiting;
    std::unique_lock lock(state_->mutex);
    state_->cv.wait(lock, [&] { return state_->count == 0; });
}

DispatchTimeoutResult DispatchGroup::wait(sim::Duration timeout) {
    return wait(sim::Clock::now() + timeout);
}

DispatchTimeoutResult DispatchGroup::wait(sim::Time deadline) {
    auto st = state_;
    return waitUntil(st->mutex, st->cv, deadline, [&] { return st->count == 0; });
}

std::size_t sim::busyDispatchBlocks() {
    const std::size_t inFlight = sim::detail::gBlocksInFlight.load();
    const std::size_t waiting = sim::detail::gBlocksWaiting.load();
    // The counters are read at different moments, so waiting may come out larger; that gives 0
    // instead of wrapping. Three in flight with one waiting gives 2.
    return inFlight > waiting ? inFlight - waiting : 0;
}

// Measures its limit on the real steady clock, so it runs out in virtual mode too. A deadline
// already past still gets one look.
bool sim::waitUntilNoDispatchBlockIsBusy(std::chrono::steady_clock::time_point deadline) {
    auto& s = sim::detail::settling();
    // Raised before the first look, so a block that stops being busy afterwards sees a waiter and
    // notifies.
    ++s.waiters;
    std::unique_lock lock(s.mutex);
    bool settled;
    // In slices, should a block stop being busy between the look and the wait.
    while (!(settled = busyDispatchBlocks() == 0) && std::chrono::steady_clock::now() < deadline)
        s.cv.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() +
                                                     std::chrono::milliseconds(10)));
    --s.waiters;
    return settled;
}
