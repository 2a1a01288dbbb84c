/*
 * Runs a block once after a delay, on the queue given at construction. runAfterDelay cancels what
 * is armed and records the new timer and its deadline in the shared State before starting it. The
 * handler and cancel both empty that State under its mutex before they act, so whichever comes
 * first wins and the other does nothing.
 */
#include "services/measurement/APMAlarm.h"

#include <mutex>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/Timer.h"
#include "platform/foundation/Value.h"
#include "services/measurement/APMMonitor.h"
#include "services/util/ZVUTimeRules.h"

// The timer and the deadline are set together and cleared together under the mutex; a deadline
// means the alarm is armed.
struct APMAlarm::State {
    std::mutex mutex;
    std::shared_ptr<DispatchTimer> timer;
    std::optional<ZVUMonotonicDeadline> deadline;
};

APMAlarm::APMAlarm(std::shared_ptr<DispatchQueue> queue, const std::string& name)
    : queue_(std::move(queue)),
      name_(name.empty() ? "Timer" : name),
      state_(std::make_shared<State>()) {}

APMAlarm::~APMAlarm() {
    cancel();
}

void APMAlarm::runAfterDelay(double delaySeconds, std::function<void()> block) {
    if (!block) {
        APMMonitor::shared().logWithLevel(1, 2000, name_ + " tried to schedule an empty block");
        return;
    }
    cancel();
    auto timer = DispatchTimer::make(queue_);
    std::weak_ptr<State> weakState = state_;
    // Weak, because the timer owns this handler: a strong pointer in it would keep the timer alive
    // in a cycle.
    std::weak_ptr<DispatchTimer> weakTimer = timer;
    timer->setEventHandler([weakState, weakTimer, name = name_, block = std::move(block)] {
        auto state = weakState.lock();
        if (!state) return;
        std::shared_ptr<DispatchTimer> fired;
        {
            // Checked and disarmed in one step: a timer armed meanwhile by
            // another thread must stay armed.
            std::lock_guard lock(state->mutex);
            if (!state->timer || state->timer != weakTimer.lock()) return;
            fired = std::move(state->timer);
            state->timer.reset();
            state->deadline.reset();
        }
        APMMonitor::shared().logWithLevel(7, 2001, name + " fired");
        fired->cancel();
        // Runs with the mutex released, so the block may arm or cancel this alarm without a
        // deadlock.
        block();
    });
    {
        // Recorded before resume: with a delay of 0 the handler could otherwise run first, find no
        // timer and drop the block.
        std::lock_guard lock(state_->mutex);
        state_->deadline = ZVUMonotonicDeadline::after(delaySeconds);
        state_->timer = timer;
    }
    timer->schedule(sim::seconds(delaySeconds > 0 ? delaySeconds : 0));
    timer->resume();
    APMMonitor::shared().logWithLevel(7, 2002, name_ + " scheduled to fire in approx. (s)",
                                      APMMonitorContext(Value(delaySeconds)));
}

void APMAlarm::cancel() {
    std::shared_ptr<DispatchTimer> timer;
    {
        std::lock_guard lock(state_->mutex);
        // An idle alarm returns here without a log, as on the first runAfterDelay.
        if (!state_->deadline) return;
        state_->deadline.reset();
        timer = std::move(state_->timer);
        state_->timer.reset();
    }
    APMMonitor::shared().logWithLevel(7, 2003, name_ + " canceled");
    if (!timer || timer->isCancelled())
        APMMonitor::shared().logWithLevel(4, 2004, name_ + " is not active");
    else
        timer->cancel();
}

bool APMAlarm::hasActiveTimer() const {
    std::lock_guard lock(state_->mutex);
    return state_->timer && !state_->timer->isCancelled();
}

std::optional<double> APMAlarm::scheduledTimestamp() const {
    std::lock_guard lock(state_->mutex);
    if (!state_->deadline) return std::nullopt;
    // The timer runs on the monotonic clock; the wall time is its label.
    return ZVUTime::wallNow() + state_->deadline->remaining();
}
