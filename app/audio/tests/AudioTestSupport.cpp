/*
 * Gives each audio model test a reset simulated machine with captured logs, and records the
 * notifications posted meanwhile. The recorder appends under a mutex and keeps two parallel lists:
 * entry i of the thread labels belongs to entry i of the notifications. The fixture resets the
 * hardware before and after each test, and its counting helpers search the captured log for exact
 * text.
 */
#include "app/audio/tests/AudioTestSupport.h"

#include "platform/dispatch/DispatchQueue.h"
#include "platform/log/LogTesting.h"

namespace audiotest {

NotificationRecorder::NotificationRecorder(std::optional<std::string> name,
                                           std::shared_ptr<void> sender) {
    // Without a queue the block runs on the posting thread, which is what makes the recorded label
    // that of the poster.
    token_ = NSNotificationCenter::defaultCenter()->addObserverForName(
        std::move(name), std::move(sender), nullptr, [this](const NSNotification& notification) {
            std::lock_guard lock(mutex_);
            notifications_.push_back(notification);
            threads_.push_back(DispatchQueue::currentLabel());
        });
}

NotificationRecorder::~NotificationRecorder() {
    NSNotificationCenter::defaultCenter()->removeObserver(token_);
}

std::vector<NSNotification> NotificationRecorder::notifications() const {
    std::lock_guard lock(mutex_);
    return notifications_;
}

std::size_t NotificationRecorder::count() const {
    std::lock_guard lock(mutex_);
    return notifications_.size();
}

std::vector<std::string> NotificationRecorder::threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
}

void NotificationRecorder::clear() {
    std::lock_guard lock(mutex_);
    notifications_.clear();
    threads_.clear();
}

void AudioModelTest::SetUp() {
    sim::setLogEcho(false);
    SimHardware::reset();
    log_ = std::make_unique<sim::LogCapture>();
}

void AudioModelTest::TearDown() {
    // Pending callbacks finish first, while the log capture still exists.
    SimHardware::flush();
    SimHardware::reset();
    log_.reset();
}

std::size_t AudioModelTest::debugLines(const std::string& text) const {
    std::size_t n = 0;
    for (const auto& record : log_->records())
        if (record.level == OSLogType::Debug && record.text == text) ++n;
    return n;
}

std::size_t AudioModelTest::defaultLines(const std::string& text) const {
    std::size_t n = 0;
    for (const auto& record : log_->records())
        if (record.level == OSLogType::Default && record.subsystem.empty() && record.text == text)
            ++n;
    return n;
}

}  // namespace audiotest
