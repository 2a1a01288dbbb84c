/*
 * Turns one-shot scheduler entries into repeating, cancellable timers. DispatchTimer keeps its
 * state in an Impl; each change of schedule or state goes through rearm(), and a due entry calls
 * fired(), which arms the next period and then posts the handler to the queue. Timer builds on
 * this with a DispatchTimer on the main queue, whose handler calls fire(). A registry owns each
 * started Timer until invalidate() removes it, while callbacks hold only weak references.
 */
#include "platform/dispatch/Timer.h"

#include <set>

#include "platform/dispatch/ClockTesting.h"
#include "platform/dispatch/Internal.h"

struct DispatchTimer::Impl : std::enable_shared_from_this<DispatchTimer::Impl> {
    std::mutex mutex;
    std::shared_ptr<DispatchQueue> queue;
    std::function<void()> handler;
    std::function<void()> cancelHandler;
    std::optional<sim::Time> deadline;
    std::optional<sim::Duration> interval;
    bool resumed = false;
    bool cancelled = false;
    std::uint64_t entry = 0;
    // Bumped by each rearm(), because cancelScheduled() cannot call back an entry that is already
    // firing. If an entry armed as generation 4 fires late, after a rearm made it 5, fired(4) sees
    // the mismatch and returns.
    std::uint64_t generation = 0;

    // With mutex held: (re)arms the scheduler entry for the current state.
    void rearm() {
        if (entry != 0) {
            sim::detail::cancelScheduled(entry);
            entry = 0;
        }
        ++generation;
        if (!resumed || cancelled || !deadline) return;
        entry = sim::detail::scheduleAt(*deadline, [weak = weak_from_this(), gen = generation] {
            if (auto self = weak.lock()) self->fired(gen);
        });
    }

    void fired(std::uint64_t gen) {
        {
            std::lock_guard lock(mutex);
            if (gen != generation || cancelled || !resumed) return;
            entry = 0;
            if (interval && interval->count() > 0) {
                sim::Time next = *deadline + *interval;
                if (!sim::isVirtualClock()) {
                    // Skips missed periods but keeps the phase: with a deadline of 10 s, an
                    // interval of 1 s and now at 12.3 s, next goes 11, 12, 13. Virtual time skips
                    // none.
                    sim::Time now = sim::Clock::now();
                    while (next <= now) next += *interval;
                }
                deadline = next;
            } else {
                // Without a deadline rearm() arms nothing, so a later suspend() and resume()
                // cannot repeat a one-shot.
                deadline.reset();
            }
            rearm();
        }
        // Posted after the mutex is released. The block checks cancelled again when it runs, since
        // cancel() may come while it is queued, and copies the handler so that it can replace or
        // cancel itself without deadlock.
        queue->async([weak = weak_from_this()] {
            auto self = weak.lock();
            if (!self) return;
            std::function<void()> h;
            {
                std::lock_guard lock(self->mutex);
                if (self->cancelled) return;
                h = self->handler;
            }
            if (h) h();
        });
    }
};

DispatchTimer::DispatchTimer(std::shared_ptr<DispatchQueue> queue)
    : impl_(std::make_shared<Impl>()) {
    impl_->queue = queue ? std::move(queue) : DispatchQueue::global();
}

std::shared_ptr<DispatchTimer> DispatchTimer::make(std::shared_ptr<DispatchQueue> queue) {
    return std::shared_ptr<DispatchTimer>(new DispatchTimer(std::move(queue)));
}

DispatchTimer::~DispatchTimer() {
    std::lock_guard lock(impl_->mutex);
    // Disarms as suspend() does, without marking the timer cancelled, so the cancel handler is not
    // posted.
    impl_->resumed = false;
    impl_->rearm();
}

void DispatchTimer::schedule(sim::Duration delay, std::optional<sim::Duration> interval) {
    scheduleAt(sim::Clock::now() + delay, interval);
}

void DispatchTimer::scheduleAt(sim::Time deadline, std::optional<sim::Duration> interval) {
    std::lock_guard lock(impl_->mutex);
    impl_->deadline = deadline;
    impl_->interval = interval;
    // While suspended this only drops the old entry; resume() arms the new deadline.
    impl_->rearm();
}

void DispatchTimer::setEventHandler(std::function<void()> handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->handler = std::move(handler);
}

void DispatchTimer::setCancelHandler(std::function<void()> handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->cancelHandler = std::move(handler);
}

void DispatchTimer::resume() {
    std::lock_guard lock(impl_->mutex);
    if (impl_->resumed || impl_->cancelled) return;
    impl_->resumed = true;
    impl_->rearm();
}

void DispatchTimer::suspend() {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->resumed) return;
    // The deadline is kept, and resume() arms it again unchanged.
    impl_->resumed = false;
    impl_->rearm();
}

void DispatchTimer::cancel() {
    std::function<void()> handler;
    std::function<void()> cancelHandler;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->cancelled) return;
        impl_->cancelled = true;
        impl_->rearm();
        handler = std::move(impl_->handler);  // released outside the lock
        // A moved-from std::function has an unspecified value, hence the explicit null.
        impl_->handler = nullptr;
        cancelHandler = std::move(impl_->cancelHandler);
        impl_->cancelHandler = nullptr;
    }
    if (cancelHandler) impl_->queue->async(std::move(cancelHandler));
}

bool DispatchTimer::isCancelled() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->cancelled;
}

// ---------------------------------------------------------------- Timer

namespace {
struct Registry {
    std::mutex mutex;
    std::set<std::shared_ptr<Timer>> timers;  // the run loop retains valid timers
};
// Never destroyed, so timers can still be invalidated during static destruction.
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}
}  // namespace

Timer::Timer(sim::Duration interval, bool repeats, Block block)
    : interval_(interval), repeats_(repeats), block_(std::move(block)) {}

Timer::~Timer() {
    if (source_) source_->cancel();
}

std::shared_ptr<Timer> Timer::scheduledTimer(sim::Duration interval, bool repeats, Block block) {
    // A zero interval would also make fired() treat a repeating timer as a one-shot.
    if (interval <= sim::Duration::zero()) interval = std::chrono::microseconds(100);  // as NSTimer
    auto timer = std::shared_ptr<Timer>(new Timer(interval, repeats, std::move(block)));
    timer->start();
    return timer;
}

std::shared_ptr<Timer> Timer::scheduledTimer(sim::Duration interval, bool repeats,
                                             std::function<void()> block) {
    return scheduledTimer(interval, repeats,
                          Block([block = std::move(block)](Timer&) { block(); }));
}

std::shared_ptr<Timer> Timer::scheduledTimer(double intervalSeconds, bool repeats, Block block) {
    return scheduledTimer(sim::seconds(intervalSeconds), repeats, std::move(block));
}

std::shared_ptr<Timer> Timer::scheduledTimer(double intervalSeconds, bool repeats,
                                             std::function<void()> block) {
    return scheduledTimer(sim::seconds(intervalSeconds), repeats, std::move(block));
}

// Separate from the constructor because shared_from_this() works only once a shared_ptr owns the
// timer.
void Timer::start() {
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        r.timers.insert(shared_from_this());
    }
    auto source = DispatchTimer::make(DispatchQueue::main());
    // Weak, because the timer owns the source and the source owns this handler: a strong capture
    // would be a cycle.
    std::weak_ptr<Timer> weak = weak_from_this();
    source->setEventHandler([weak] {
        if (auto self = weak.lock()) self->fire();
    });
    source->schedule(interval_, repeats_ ? std::optional<sim::Duration>(interval_) : std::nullopt);
    // The source is armed only after source_ is set, under the lock invalidate() takes, so a first
    // fire on another thread finds the source to cancel.
    std::lock_guard lock(mutex_);
    source_ = source;
    source_->resume();
}

void Timer::fire() {
    // The block may invalidate the timer and so drop the registry's reference; this one keeps the
    // object alive until the return.
    auto keep = shared_from_this();
    Block block;
    {
        std::lock_guard lock(mutex_);
        if (!valid_) return;
        // A copy, run unlocked, because invalidate() called from the block locks mutex_ and clears
        // block_.
        block = block_;
    }
    if (block) block(*this);
    if (!repeats_) invalidate();
}

void Timer::invalidate() {
    auto keep = shared_from_this();
    // These locals are destroyed after both locks are released, so destructors of whatever the
    // block captured run unlocked. keep is declared first and goes last, as it may be the final
    // reference.
    Block block;
    std::shared_ptr<DispatchTimer> source;
    {
        std::lock_guard lock(mutex_);
        // Later calls stop here, including the one from fire() after a one-shot block has
        // invalidated its own timer.
        if (!valid_) return;
        valid_ = false;
        block = std::move(block_);
        block_ = nullptr;
        source = source_;
    }
    if (source) source->cancel();
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.timers.erase(keep);
}

bool Timer::isValid() const {
    std::lock_guard lock(mutex_);
    return valid_;
}
