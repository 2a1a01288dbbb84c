/*
 * Runs blocks on one serial background queue, either later or while the caller waits, and turns
 * whatever a block throws into a log entry. Both ways in refuse an empty block before touching the
 * queue. The waiting way also compares queue labels first, because a serial queue cannot wait for
 * itself. The block ID serves only to tell the log entries apart.
 */
#include "services/measurement/APMScheduler.h"

#include <exception>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/foundation/Value.h"
#include "services/measurement/APMMonitor.h"

namespace {

// Rethrowing is how the text is recovered from a type-erased exception. The pointer must not be
// null, so call this inside a catch block with std::current_exception().
std::string exceptionText(const std::exception_ptr& exception) {
    try {
        std::rethrow_exception(exception);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace

bool APMScheduler::checkOnBackgroundThreadWithMethodName(const std::string& methodName) {
    if (!NSThread::isMainThread()) return true;
    if (methodName.empty())
        APMMonitor::shared().logWithLevel(
            1, 30001, "Method <empty method name> should execute on background thread");
    else
        APMMonitor::shared().logWithLevel(
            1, 30001, "Method " + methodName + " should execute on background thread");
    return false;
}

APMScheduler::APMScheduler(const std::string& workerQueueLabel)
    : workerQueue_(DispatchQueue::create(workerQueueLabel, DispatchQueue::Attributes::Serial,
                                         DispatchQoS::Background)) {}

bool APMScheduler::isOnWorkerQueue() const {
    // Queues are told apart by label alone, so the label given to the constructor must belong to
    // no other queue.
    return DispatchQueue::currentLabel() == workerQueue_->label();
}

void APMScheduler::scheduleOnWorkerQueueBlockID(const std::string& blockID, Block block) {
    if (!block) {
        APMMonitor::shared().logWithLevel(
            1, 30005,
            "Nil block dispatched asynchronously on worker queue. Block ID=" + blockID + ".");
        return;
    }
    // The ID is copied and the block moved in, since both must outlive this call.
    workerQueue_->async([blockID, block = std::move(block)] {
        try {
            block();
        } catch (...) {
            APMMonitor::shared().logWithLevel(
                1, 30000, "Exception on worker queue. Block ID=" + blockID + ". Exception",
                APMMonitorContext(Value(exceptionText(std::current_exception()))));
        }
    });
}

void APMScheduler::dispatchSyncOnWorkerQueueBlockID(const std::string& blockID,
                                                    const Block& block) {
    if (!block) {
        APMMonitor::shared().logWithLevel(
            1, 30002,
            "Nil block dispatched synchronously on worker queue. Block ID=" + blockID + ".");
        return;
    }
    // Becomes true only when the block returns normally, so a block that throws is logged twice,
    // as 30003 and then as 30004.
    bool completed = false;
    // Waiting for the worker queue from the worker queue would never end.
    if (isOnWorkerQueue()) {
        APMMonitor::shared().logWithLevel(4, 30004, "Synchronous task failed. Block ID=" + blockID);
        return;
    }
    workerQueue_->sync([&] {
        try {
            block();
            completed = true;
        } catch (...) {
            APMMonitor::shared().logWithLevel(
                1, 30003,
                "Exception on worker queue when processing sync block. Block ID=" + blockID +
                    ". Exception",
                APMMonitorContext(Value(exceptionText(std::current_exception()))));
        }
    });
    if (!completed)
        APMMonitor::shared().logWithLevel(4, 30004, "Synchronous task failed. Block ID=" + blockID);
}
