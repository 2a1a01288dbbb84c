#include "services/script/APMPRuntimeValue.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <typeinfo>

#include "services/script/APMPCode.h"
#include "services/script/APMPCollectionCommands.h"
#include "services/script/APMPEvaluation.h"
#include "services/script/APMPRuntime.h"

void APMPSetError(APMPErrorSlot& error, int code) {
    error = NSError(kAPMPScriptErrorDomain, code);
}

APMPString APMPUTF16(std::string_view utf8) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(
        icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    return APMPString(reinterpret_cast<const char16_t*>(u.getBuffer()),
                      static_cast<std::size_t>(u.length()));
}

std::string APMPUTF8(const APMPString& text) {
    icu::UnicodeString u(false, reinterpret_cast<const UChar*>(text.data()),
                         static_cast<int32_t>(text.size()));
    std::string out;
    u.toUTF8String(out);
    return out;
}

// ---- run context and bounds ----

namespace {
std::atomic<std::int64_t> gLiveBytes{0};

// Each thread gathers its own changes to the live bytes and adds them to
// the shared count once they pass a small bound, so that appending an
// element costs no atomic operation. The shared count is off by at most
// the bound for each thread that runs programs.
class LocalBytes {
  public:
    ~LocalBytes() { flush(); }
    LocalBytes() = default;
    LocalBytes(const LocalBytes&) = delete;
    LocalBytes& operator=(const LocalBytes&) = delete;
    // Adds a change; the total live bytes as this thread sees them.
    std::int64_t add(std::int64_t bytes) {
        pending_ += bytes;
        if (pending_ > kBound || pending_ < -kBound) flush();
        return total();
    }
    std::int64_t total() const { return gLiveBytes.load(std::memory_order_relaxed) + pending_; }
    void flush() {
        if (pending_ != 0) gLiveBytes.fetch_add(pending_, std::memory_order_relaxed);
        pending_ = 0;
    }

  private:
    static constexpr std::int64_t kBound = std::int64_t{64} << 10;
    std::int64_t pending_ = 0;
};
thread_local LocalBytes tLiveBytes;

// Evaluations between two looks at the clock: about a millisecond.
constexpr std::int64_t kCheckInterval = 16384;

std::int64_t threadTimeNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}
}  // namespace

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers slow every evaluation down about tenfold; the time limit
// is meant for programs, not for the instrumentation.
const std::int64_t APMPRunContext::kTimeLimitNanoseconds = std::int64_t{10} * 1000000000;
#else
const std::int64_t APMPRunContext::kTimeLimitNanoseconds = 1000000000;
#endif

APMPRunContext::~APMPRunContext() {
    releaseAll();
}

APMPRegexCache& APMPRunContext::regexCache() {
    if (!regexCache_) regexCache_ = std::make_unique<APMPRegexCache>();
    return *regexCache_;
}

void APMPRunContext::resetBudget() {
    instructionCount = 0;
    work_ = std::min(carriedWork_, kInstructionLimit);
    carriedWork_ = 0;
    clockCredit_ = carriedTime_;
    carriedTime_ = 0;
    checkpoint = 0;
    clock_ = Clock::Off;
    stopCode_ = 0;
}

// The wall time a budget runs before its processor time is first read:
// shorter programs, most of them, never read it. Until then the wall time
// stands for the processor time, which it bounds, so that a thread kept
// waiting meanwhile has that wait counted as used.
constexpr std::int64_t kWallBeforeProcessorTime = 1000000;

bool APMPRunContext::timeIsUp() {
    const std::int64_t wall = wallClock();
    if (clock_ == Clock::Off) {
        clock_ = Clock::Wall;
        wallAt_ = wall;
        usedAt_ = clockCredit_;
    }
    // A wall clock that went back bounds nothing.
    const std::int64_t elapsed = wall - wallAt_;
    const std::int64_t mostUsed = usedAt_ + std::max<std::int64_t>(elapsed, 0);
    if (elapsed >= 0 && mostUsed <= timeLimitNanoseconds &&
        (clock_ == Clock::Processor || elapsed < kWallBeforeProcessorTime))
        return false;
    const std::int64_t now = processorClock();
    if (clock_ == Clock::Wall) {
        clock_ = Clock::Processor;
        processorStart_ = now - mostUsed;
    }
    wallAt_ = wall;
    usedAt_ = now - processorStart_;
    return usedAt_ > timeLimitNanoseconds;
}

bool APMPRunContext::passCheckpoint(APMPErrorSlot& error) {
    if (stopCode_ == 0 && instructionCount >= remaining()) stopCode_ = kAPMPErrorInstructionLimit;
    if (stopCode_ == 0 && timeIsUp()) stopCode_ = kAPMPErrorInstructionLimit;
    if (stopCode_ != 0) {
        checkpoint = 0;
        APMPSetError(error, stopCode_);
        return false;
    }
    checkpoint = std::min(remaining(), instructionCount + kCheckInterval);
    return true;
}

bool APMPRunContext::chargeWork(std::int64_t units, APMPErrorSlot& error) {
    if (units <= 0) return true;
    addWork(units);
    return instructionCount < checkpoint || passCheckpoint(error);
}

void APMPRunContext::stopWith(int code) {
    if (stopCode_ == 0) stopCode_ = code;
    checkpoint = 0;
}

constinit thread_local std::uintptr_t tAPMPStackFloor = 0;

std::uintptr_t APMPFindStackFloor() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Instrumented frames are several times larger.
    constexpr std::uintptr_t kMargin = std::uintptr_t{1} << 20;
#else
    constexpr std::uintptr_t kMargin = std::uintptr_t{256} << 10;
#endif
    pthread_attr_t attributes;
    void* low = nullptr;
    std::size_t size = 0;
    // A stack that cannot be asked about has no floor but the lowest address.
    std::uintptr_t floor = 1;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        pthread_attr_getstack(&attributes, &low, &size);
        pthread_attr_destroy(&attributes);
        floor = reinterpret_cast<std::uintptr_t>(low) + kMargin;
    }
    tAPMPStackFloor = floor;
    return floor;
}

bool APMPChargeWork(std::int64_t units, APMPErrorSlot& error) {
    APMPRunContext* context = APMPRunContext::current();
    return !context || context->chargeWork(units, error);
}

void APMPAddWork(std::int64_t units) {
    if (units <= 0) return;
    if (APMPRunContext* context = APMPRunContext::current()) context->addWork(units);
}

bool APMPWithinBudget(APMPErrorSlot& error) {
    APMPRunContext* context = APMPRunContext::current();
    return !context || context->instructionCount < context->checkpoint ||
           context->passCheckpoint(error);
}

void APMPAddBytes(std::int64_t bytes) {
    std::int64_t total = tLiveBytes.add(bytes);
    if (bytes > 0 && total > APMPRunContext::kMaxLiveBytes)
        if (APMPRunContext* context = APMPRunContext::current())
            context->stopWith(kAPMPErrorSizeLimit);
}

void APMPReleaseBytes(std::int64_t bytes) {
    tLiveBytes.add(-bytes);
}

bool APMPListBuilder::reserve(std::size_t count, std::int64_t bytesEach, APMPErrorSlot& error) {
    if (count >
        APMPRunContext::kMaxElements - std::min(values.size(), APMPRunContext::kMaxElements)) {
        APMPSetError(error, kAPMPErrorSizeLimit);
        return false;
    }
    auto many = static_cast<std::int64_t>(count);
    if (!APMPChargeWork(many, error) || !held_.charge(many * bytesEach, error)) return false;
    if (count > 1) values.reserve(values.size() + count);
    return true;
}

// ---- release without recursion ----

namespace {
struct ReleaseList {
    std::vector<std::shared_ptr<const void>> pending;
    bool draining = false;
};

// The thread's list; null once the thread's objects are being destroyed,
// when values that go away later are released at once.
ReleaseList* releaseList() {
    thread_local bool ended = false;
    struct Owner {
        ReleaseList list;
        ~Owner() { ended = true; }
    };
    if (ended) return nullptr;
    thread_local Owner owner;
    return &owner.list;
}
}  // namespace

void APMPReleaseLater(std::shared_ptr<const void> reference) {
    // A reference others share frees nothing when dropped here.
    if (!reference || reference.use_count() != 1) return;
    if (ReleaseList* list = releaseList()) list->pending.push_back(std::move(reference));
}

namespace {
// Only a container can make a release recurse: a value that holds no other
// values is dropped at once, sparing the work list a step per element.
void releaseValueLater(APMPValueRef&& value) {
    switch (value ? value->kind() : APMPKind::Undefined) {
        case APMPKind::Number:
        case APMPKind::String:
        case APMPKind::Boolean:
        case APMPKind::Null:
        case APMPKind::Undefined:
            value.reset();
            return;
        default:
            APMPReleaseLater(std::move(value));
    }
}
}  // namespace

void APMPFinishReleases() {
    ReleaseList* list = releaseList();
    if (!list || list->draining) return;
    list->draining = true;
    while (!list->pending.empty()) {
        // Dropping the last reference runs its destructor, which may add
        // more to the list: the list is not touched while that happens.
        std::shared_ptr<const void> next = std::move(list->pending.back());
        list->pending.pop_back();
        next.reset();
    }
    list->draining = false;
}

APMPReleasable::~APMPReleasable() {
    if (tracker_) tracker_->remove(*this);
}

void APMPRunContext::add(std::weak_ptr<APMPReleasable> reference, APMPReleasable& container) {
    container.tracker_ = this;
    container.trackedAt_ = tracked_.size();
    tracked_.push_back({std::move(reference), &container});
}

void APMPRunContext::remove(APMPReleasable& container) {
    // The last one takes its place. Its weak reference goes while it is
    // being destroyed: the weak count its strong references held as one
    // keeps its block until that ends.
    Tracked& at = tracked_[container.trackedAt_];
    if (&at != &tracked_.back()) {
        at = std::move(tracked_.back());
        at.container->trackedAt_ = container.trackedAt_;
    }
    tracked_.pop_back();
    container.tracker_ = nullptr;
}

template <class Keep>
void APMPRunContext::untrackAll(Keep keep) {
    // Holding each first: none goes away, and leaves the list, meanwhile.
    std::vector<std::shared_ptr<APMPReleasable>> held;
    held.reserve(tracked_.size());
    for (Tracked& each : tracked_) {
        each.container->tracker_ = nullptr;
        if (auto strong = each.reference.lock()) held.push_back(std::move(strong));
    }
    tracked_.clear();
    for (auto& container : held) keep(container);
}

void APMPRunContext::releaseAll() {
    // Releasing one container may free others: each is held meanwhile.
    std::vector<std::shared_ptr<APMPReleasable>> alive;
    untrackAll([&](std::shared_ptr<APMPReleasable>& container) {
        alive.push_back(std::move(container));
    });
    for (auto& container : alive) container->releaseReferences();
}

// Marking visits a container as an evaluation visits a statement, but its
// reads of the heap are scattered; the processor time it takes is charged
// as well.
constexpr std::int64_t kMarkedPerStep = 8;

std::int64_t APMPRunContext::processorTime() {
    return threadTimeNanoseconds();
}

std::int64_t APMPRunContext::wallTime() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void APMPRunContext::releaseUnmarked(const APMPMarker& marker, std::int64_t markingStart) {
    std::vector<std::shared_ptr<APMPReleasable>> unreached;
    untrackAll([&](std::shared_ptr<APMPReleasable>& container) {
        if (marker.isMarked(container.get()))
            add(container, *container);
        else
            unreached.push_back(std::move(container));
    });
    for (auto& container : unreached) container->releaseReferences();
    unreached.clear();
    APMPFinishReleases();
    carriedWork_ += static_cast<std::int64_t>(marker.count()) / kMarkedPerStep;
    carriedTime_ += threadTimeNanoseconds() - markingStart;
}

namespace {
std::atomic<std::uint64_t> gMarkings{0};
}  // namespace

APMPMarker::APMPMarker() : marking_(gMarkings.fetch_add(1, std::memory_order_relaxed) + 1) {}

void APMPMarker::push(const APMPReleasable* container) {
    if (!container || container->markedBy_ == marking_) return;
    container->markedBy_ = marking_;
    ++count_;
    pending_.push_back(container);
}

void APMPMarker::markValue(const APMPValueRef& value) {
    if (!value) return;
    switch (value->kind()) {
        case APMPKind::Map:
            push(static_cast<const APMPMapValue*>(value.get()));
            break;
        case APMPKind::Array:
            push(static_cast<const APMPArrayValue*>(value.get()));
            break;
        case APMPKind::Function:
            push(static_cast<const APMPFunctionValue*>(value.get()));
            break;
        case APMPKind::Control:
            markValue(static_cast<const APMPControlValue&>(*value).data);
            break;
        default:
            break;
    }
}

void APMPMarker::markScope(const APMPScope* scope) {
    push(scope);
}

void APMPMarker::drain() {
    while (!pending_.empty()) {
        const APMPReleasable* container = pending_.back();
        pending_.pop_back();
        container->markReferences(*this);
    }
}

// ---- reused blocks ----

namespace {
// Blocks up to the largest size are kept by their size rounded up to a
// step, as long as all kept on a thread stay under a bound.
constexpr std::size_t kBlockStep = 16, kLargestKeptBlock = 512;
constexpr std::size_t kMostKeptBytes = kAPMPKeepsReleasedBlocks ? std::size_t{1} << 20 : 0;

// Each size's blocks in a list through their first word.
struct KeptBlocks {
    void* bySize[kLargestKeptBlock / kBlockStep] = {};
    std::size_t bytes = 0;
    ~KeptBlocks() {
        for (void* block : bySize)
            while (block) {
                void* next = *static_cast<void**>(block);
                ::operator delete(block);
                block = next;
            }
    }
};

// The blocks released on this thread; null before the first is kept and
// once the thread's objects are being destroyed.
thread_local KeptBlocks* tKeptBlocks = nullptr;

KeptBlocks* startKeepingBlocks() {
    thread_local bool ended = false;
    struct Owner {
        KeptBlocks kept;
        ~Owner() {
            tKeptBlocks = nullptr;
            ended = true;
        }
    };
    if (ended) return nullptr;
    thread_local Owner owner;
    tKeptBlocks = &owner.kept;
    return tKeptBlocks;
}

// The size kept blocks of `bytes` have, or 0 for a block not kept.
std::size_t keptSize(std::size_t bytes) {
    if (bytes == 0 || bytes > kLargestKeptBlock) return 0;
    return (bytes + kBlockStep - 1) / kBlockStep * kBlockStep;
}
}  // namespace

void* APMPTakeBlock(std::size_t bytes) {
    const std::size_t size = keptSize(bytes);
    if (!size) return ::operator new(bytes);
    if (KeptBlocks* kept = tKeptBlocks) {
        void*& first = kept->bySize[size / kBlockStep - 1];
        if (void* block = first) {
            first = *static_cast<void**>(block);
            kept->bytes -= size;
            return block;
        }
    }
    return ::operator new(size);
}

void APMPKeepBlock(void* block, std::size_t bytes) {
    const std::size_t size = keptSize(bytes);
    KeptBlocks* kept = !size ? nullptr : tKeptBlocks ? tKeptBlocks : startKeepingBlocks();
    if (kept && kept->bytes + size <= kMostKeptBytes) {
        void*& first = kept->bySize[size / kBlockStep - 1];
        *static_cast<void**>(block) = first;
        first = block;
        kept->bytes += size;
        return;
    }
    ::operator delete(block);
}

// A container a program makes: counted, and released with the runtime that
// made it.
template <class T, class... Arguments>
static std::shared_ptr<T> APMPMakeTracked(Arguments&&... arguments) {
    auto container = APMPMakeCounted<T>(std::forward<Arguments>(arguments)...);
    if (APMPRunContext* context = APMPRunContext::current()) context->track(container);
    return container;
}

std::int64_t APMPLiveBytes() {
    tLiveBytes.flush();
    return gLiveBytes.load(std::memory_order_relaxed);
}

bool APMPReserveBytes(std::int64_t bytes, APMPErrorSlot& error) {
    if (bytes > 0 && tLiveBytes.total() + bytes > APMPRunContext::kMaxLiveBytes) {
        APMPSetError(error, kAPMPErrorSizeLimit);
        return false;
    }
    return true;
}

bool APMPCheckStringLength(std::size_t length, APMPErrorSlot& error) {
    if (length > APMPRunContext::kMaxStringLength) {
        APMPSetError(error, kAPMPErrorSizeLimit);
        return false;
    }
    return APMPReserveBytes(static_cast<std::int64_t>(length * sizeof(char16_t)), error);
}

// ---- numbers and text ----

APMPString APMPNumberToString(double value) {
    if (std::isnan(value)) return u"NaN";
    if (std::isinf(value)) return value > 0 ? u"Infinity" : u"-Infinity";
    if (value == 0) return u"0";
    // A whole number below 2^53 is held exactly, and no other whole number
    // lies within half a unit of it: its own digits are the shortest that
    // read back as it.
    constexpr double kExactWhole = 9007199254740992.0;
    if (std::fabs(value) < kExactWhole && value == std::trunc(value)) {
        char16_t whole[20];
        char16_t* at = std::end(whole);
        auto magnitude = static_cast<std::uint64_t>(std::fabs(value));
        do {
            *--at = static_cast<char16_t>(u'0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude);
        if (value < 0) *--at = u'-';
        return APMPString(at, std::end(whole));
    }
    // The shortest digits that read back as the same number, with their
    // exponent; then placed as the language places them: fixed from 1e-6 up
    // to below 1e21, and in exponent form outside.
    char buffer[64];
    std::to_chars_result result = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value),
                                                std::chars_format::scientific);
    std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));
    std::size_t e = scientific.find('e');
    std::string digits;
    for (char c : scientific.substr(0, e))
        if (c != '.') digits.push_back(c);
    int exponent = 0;
    std::string_view written = scientific.substr(e + 1);
    if (written.front() == '+') written.remove_prefix(1);
    std::from_chars(written.data(), written.data() + written.size(), exponent);
    // The position of the decimal point after the first digit's.
    const int point = exponent + 1;
    const int count = static_cast<int>(digits.size());
    std::string text = value < 0 ? "-" : "";
    if (count <= point && point <= 21) {
        text += digits;
        text.append(static_cast<std::size_t>(point - count), '0');
    } else if (0 < point && point <= 21) {
        text += digits.substr(0, static_cast<std::size_t>(point));
        text += '.';
        text += digits.substr(static_cast<std::size_t>(point));
    } else if (-6 < point && point <= 0) {
        text += "0.";
        text.append(static_cast<std::size_t>(-point), '0');
        text += digits;
    } else {
        text += digits.front();
        if (count > 1) text += "." + digits.substr(1);
        text += point - 1 < 0 ? "e-" : "e+";
        text += std::to_string(std::abs(point - 1));
    }
    return APMPString(text.begin(), text.end());
}

static bool APMPIsSpaceOrBreak(char16_t c) {
    return u_isUWhiteSpace(c) || c == u'\n' || c == u'\r' || c == 0x85 || c == 0x2028 ||
           c == 0x2029 || c == u'\t' || c == 0x0B || c == 0x0C;
}

double APMPStringToNumber(const APMPString& text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && APMPIsSpaceOrBreak(text[begin])) ++begin;
    while (end > begin && APMPIsSpaceOrBreak(text[end - 1])) --end;
    if (begin == end) return 0;
    APMPAddWork(APMPWorkOfSize(end - begin));
    // Only a sign, a digit, a point or a name of the two begins a number:
    // a name such as a property's is none, without a copy made.
    char16_t first = text[begin];
    if (first != u'+' && first != u'-' && first != u'.' && (first < u'0' || first > u'9') &&
        first != u'N' && first != u'I')
        return std::numeric_limits<double>::quiet_NaN();
    std::string ascii;
    ascii.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
        if (text[i] > 0x7f) return std::numeric_limits<double>::quiet_NaN();
        ascii.push_back(static_cast<char>(text[i]));
    }
    if (ascii == "NaN") return std::numeric_limits<double>::quiet_NaN();
    if (ascii == "Infinity") return std::numeric_limits<double>::infinity();
    if (ascii == "-Infinity") return -std::numeric_limits<double>::infinity();
    // Optional sign, digits with an optional fraction, optional exponent.
    std::size_t i = 0;
    bool negative = false;
    if (ascii[i] == '+' || ascii[i] == '-') negative = ascii[i++] == '-';
    std::size_t numberStart = i;
    std::size_t digits = 0;
    while (i < ascii.size() && std::isdigit(static_cast<unsigned char>(ascii[i]))) ++i, ++digits;
    if (i < ascii.size() && ascii[i] == '.') {
        ++i;
        while (i < ascii.size() && std::isdigit(static_cast<unsigned char>(ascii[i])))
            ++i, ++digits;
    }
    if (digits == 0) return std::numeric_limits<double>::quiet_NaN();
    if (i < ascii.size() && (ascii[i] == 'e' || ascii[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < ascii.size() && (ascii[j] == '+' || ascii[j] == '-')) ++j;
        std::size_t expDigits = 0;
        while (j < ascii.size() && std::isdigit(static_cast<unsigned char>(ascii[j])))
            ++j, ++expDigits;
        if (expDigits == 0) return std::numeric_limits<double>::quiet_NaN();
        i = j;
    }
    if (i != ascii.size()) return std::numeric_limits<double>::quiet_NaN();
    if (ascii[numberStart] == '.') ascii.insert(ascii.begin() + numberStart, '0');
    std::string_view body(ascii.data() + numberStart, ascii.size() - numberStart);
    double value = 0;
    auto parsed = std::from_chars(body.data(), body.data() + body.size(), value);
    if (parsed.ec == std::errc::result_out_of_range) {
        // Overflow reads as infinity and underflow as zero, as a scanner does.
        bool tiny =
            body.find("e-") != std::string_view::npos || body.find("E-") != std::string_view::npos;
        value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (parsed.ec != std::errc()) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    return negative ? -value : value;
}

std::int32_t APMPToInt32(double value) {
    // Within the range the truncation alone gives the result, without the
    // division, which costs more than the rest.
    if (value > -2147483649.0 && value < 2147483648.0) return static_cast<std::int32_t>(value);
    if (!std::isfinite(value)) return 0;
    double r = std::fmod(std::trunc(value), 4294967296.0);
    if (r >= 2147483647.0) return 2147483647;
    if (r <= -2147483648.0) return -2147483647 - 1;
    return static_cast<std::int32_t>(r);
}

std::uint32_t APMPToUint32(double value) {
    return static_cast<std::uint32_t>(APMPToInt32(value));
}

double APMPToInteger(double value) {
    if (std::isnan(value)) return 0;
    if (value == 0 || std::isinf(value)) return value;
    return std::trunc(value);
}

// The index a number or string value names, read without a conversion
// call: the value when it is finite, non-negative and whole.
static bool APMPIsIndexNumber(double d) {
    return APMPArrayValue::indexes(d);
}

static bool APMPArrayIndexOf(const APMPRuntimeValue& value, double& index) {
    double d;
    if (value.kind() == APMPKind::Number)
        d = static_cast<const APMPNumberValue&>(value).value;
    else if (value.kind() == APMPKind::String)
        d = APMPStringToNumber(static_cast<const APMPStringValue&>(value).value);
    else
        return false;
    if (!APMPIsIndexNumber(d)) return false;
    index = d;
    return true;
}

bool APMPIsArrayIndex(const APMPRuntimeValue& value) {
    double index = 0;
    return APMPArrayIndexOf(value, index);
}

bool APMPIsStringLike(const APMPRuntimeValue& value) {
    switch (value.kind()) {
        case APMPKind::Array:
        case APMPKind::Function:
        case APMPKind::Map:
        case APMPKind::String:
            return true;
        default:
            return false;
    }
}

int APMPCompareTexts(std::u16string_view a, std::u16string_view b) {
    constexpr std::size_t kBlock = kAPMPTextBlock;
    const std::size_t common = std::min(a.size(), b.size());
    std::size_t same = 0;
    while (same + kBlock <= common &&
           std::char_traits<char16_t>::compare(a.data() + same, b.data() + same, kBlock) == 0)
        same += kBlock;
    if (same >= kBlock) APMPAddWork(APMPWorkOfSize(same));
    return a.substr(same).compare(b.substr(same));
}

std::u16string_view APMPTextOf(const APMPRuntimeValue& value, APMPString& storage,
                               APMPErrorSlot& error) {
    if (value.kind() == APMPKind::String) return static_cast<const APMPStringValue&>(value).value;
    storage = value.stringValueOrError(error);
    return storage;
}
// ---- base value ----

APMPString APMPRuntimeValue::stringValueOrError(APMPErrorSlot& error) const {
    APMPSetError(error, kAPMPErrorNoString);
    return {};
}
double APMPRuntimeValue::doubleValueOrError(APMPErrorSlot& error) const {
    APMPSetError(error, kAPMPErrorNoNumber);
    return std::numeric_limits<double>::quiet_NaN();
}
bool APMPRuntimeValue::booleanValueOrError(APMPErrorSlot& error) const {
    APMPSetError(error, kAPMPErrorNoBoolean);
    return false;
}
APMPValueRef APMPRuntimeValue::applyWithName(const APMPString& name, const APMPValueList&,
                                             const APMPScopeRef&, APMPErrorSlot& error) {
    if (name == u"toString") {
        APMPString text = stringValueOrError(error);
        if (error) return APMPUndefined();
        return APMPStringValue::make(std::move(text));
    }
    APMPSetError(error, kAPMPErrorNoMethod);
    return APMPUndefined();
}
bool APMPRuntimeValue::isEqualToRuntimeValue(const APMPRuntimeValue& other) const {
    return this == &other;
}

namespace {
// Keeps `made` in a table slot of values shared forever, unless another
// thread filled the slot first: then that one is everyone's.
template <class Value>
Value* keepFirstShared(std::atomic<Value*>& slot, Value* made) {
    Value* first = nullptr;
    if (slot.compare_exchange_strong(first, made, std::memory_order_acq_rel)) return made;
    delete made;
    return first;
}
}  // namespace

// ---- number ----

std::atomic<APMPNumberValue*> APMPNumberValue::shared_[APMPNumberValue::kShared];

APMPNumberValue* APMPNumberValue::makeShared(int index) {
    return keepFirstShared(shared_[index], new APMPNumberValue(static_cast<double>(index)));
}

APMPValueRef APMPNumberValue::makeOwned(double value) {
    return APMPMakeCounted<APMPNumberValue>(value);
}

APMPString APMPNumberValue::stringValueOrError(APMPErrorSlot&) const {
    return APMPNumberToString(value);
}
double APMPNumberValue::doubleValueOrError(APMPErrorSlot&) const {
    return value;
}
bool APMPNumberValue::booleanValueOrError(APMPErrorSlot&) const {
    return !(value == 0 || std::isnan(value));
}
bool APMPNumberValue::isEqualToRuntimeValue(const APMPRuntimeValue& other) const {
    if (other.kind() != APMPKind::Number) return false;
    double o = static_cast<const APMPNumberValue&>(other).value;
    return o == value || (std::isnan(o) && std::isnan(value));
}

// ---- string ----

std::atomic<APMPStringValue*> APMPStringValue::shared_[APMPStringValue::kSharedUnits + 1];

APMPValueRef APMPStringValue::make(APMPString value) {
    if (value.size() <= 1 && (value.empty() || value[0] < kSharedUnits)) {
        std::size_t index = value.empty() ? 0 : std::size_t{value[0]} + 1;
        APMPStringValue* text = shared_[index].load(std::memory_order_acquire);
        return APMPValueRef(APMPValueRef(), text ? text : makeShared(index, std::move(value)));
    }
    return APMPMakeCounted<APMPStringValue>(std::move(value));
}

APMPStringValue* APMPStringValue::makeShared(std::size_t index, APMPString value) {
    auto bytes = static_cast<std::int64_t>(value.size() * sizeof(char16_t));
    auto* made = new APMPStringValue(std::move(value));
    APMPReleaseBytes(bytes);
    return keepFirstShared(shared_[index], made);
}

APMPValueRef APMPStringValue::makeShared(APMPString value) {
    auto bytes = static_cast<std::int64_t>(value.size() * sizeof(char16_t));
    APMPValueRef shared = apmp_detail::shareForever<APMPStringValue>(std::move(value));
    APMPReleaseBytes(bytes);
    return shared;
}

APMPStringValue::APMPStringValue(APMPString text)
    : APMPRuntimeValue(APMPKind::String), value(std::move(text)) {
    // Making a string costs its length, whichever command made it.
    APMPAddBytes(static_cast<std::int64_t>(value.size() * sizeof(char16_t)));
    APMPAddWork(APMPWorkOfSize(value.size()));
}
void APMPStringValue::appendInPlace(const APMPString& text) {
    value.append(text);
    APMPAddBytes(static_cast<std::int64_t>(text.size() * sizeof(char16_t)));
    // Charged as the sum made afresh is, its whole length: whether a sum can
    // be appended in place depends on what else holds the text, registers of
    // the machine left with a copy among them, which the runs of fast steps
    // and the general dispatch leave differently.
    APMPAddWork(APMPWorkOfSize(value.size()));
}
APMPStringValue::~APMPStringValue() {
    APMPReleaseBytes(static_cast<std::int64_t>(value.size() * sizeof(char16_t)));
}
APMPString APMPStringValue::stringValueOrError(APMPErrorSlot&) const {
    APMPAddWork(APMPWorkOfSize(value.size()));
    return value;
}
double APMPStringValue::doubleValueOrError(APMPErrorSlot&) const {
    return APMPStringToNumber(value);
}
bool APMPStringValue::booleanValueOrError(APMPErrorSlot&) const {
    return !value.empty();
}
APMPValueRef APMPStringValue::applyWithName(const APMPString& name, const APMPValueList& arguments,
                                            const APMPScopeRef& scope, APMPErrorSlot& error) {
    return APMPStringCommandEvaluator::evaluateCommand(name, value, arguments, scope, error);
}
bool APMPStringValue::isEqualToRuntimeValue(const APMPRuntimeValue& other) const {
    return other.kind() == APMPKind::String &&
           static_cast<const APMPStringValue&>(other).value == value;
}

// ---- boolean, null, undefined ----

APMPString APMPBooleanValue::stringValueOrError(APMPErrorSlot&) const {
    return value ? u"true" : u"false";
}
double APMPBooleanValue::doubleValueOrError(APMPErrorSlot&) const {
    return value ? 1 : 0;
}
bool APMPBooleanValue::booleanValueOrError(APMPErrorSlot&) const {
    return value;
}
bool APMPBooleanValue::isEqualToRuntimeValue(const APMPRuntimeValue& other) const {
    return other.kind() == APMPKind::Boolean &&
           static_cast<const APMPBooleanValue&>(other).value == value;
}

template <APMPKind K>
APMPString APMPAbsentValue<K>::stringValueOrError(APMPErrorSlot&) const {
    return K == APMPKind::Null ? u"null" : u"undefined";
}
template <APMPKind K>
double APMPAbsentValue<K>::doubleValueOrError(APMPErrorSlot&) const {
    return K == APMPKind::Null ? 0 : std::numeric_limits<double>::quiet_NaN();
}
template <APMPKind K>
bool APMPAbsentValue<K>::booleanValueOrError(APMPErrorSlot&) const {
    return false;
}
template <APMPKind K>
APMPValueRef APMPAbsentValue<K>::applyWithName(const APMPString&, const APMPValueList&,
                                               const APMPScopeRef&, APMPErrorSlot& error) {
    APMPSetError(error, kAPMPErrorMethodOnNull);
    return APMPUndefined();
}
template <APMPKind K>
bool APMPAbsentValue<K>::isEqualToRuntimeValue(const APMPRuntimeValue& other) const {
    return other.kind() == K;
}
template class APMPAbsentValue<APMPKind::Null>;
template class APMPAbsentValue<APMPKind::Undefined>;

// ---- property map ----

std::atomic<std::uint64_t> gAPMPScopeLayoutEpoch{1};

void APMPPropertyMap::layoutChanged() const {
    if (scopeLayout_) gAPMPScopeLayoutEpoch.fetch_add(1, std::memory_order_relaxed);
}

APMPPropertyMap::~APMPPropertyMap() {
    layoutChanged();
}

void APMPPropertyMap::releaseValuesLater() {
    for (auto& [name, slot] : list_) releaseValueLater(std::move(slot.value));
    if (contents_)
        for (auto& [name, slot] : *contents_) releaseValueLater(std::move(slot.value));
}

std::int64_t APMPPropertyMap::entryBytes(const APMPString& name) {
    // The name's own buffer counts when it does not fit in the string.
    constexpr std::size_t kInlineName = 7;
    std::int64_t nameBytes = name.size() > kInlineName
                                 ? static_cast<std::int64_t>((name.size() + 1) * sizeof(char16_t))
                                 : 0;
    return kEntryBytes + nameBytes;
}

namespace {
// Names a table keeps in its plain list before it moves them to a hash table,
// and the longest name it lists: comparing a long name with every listed one
// would cost more than hashing it once.
constexpr std::size_t kListedNames = 8;
constexpr std::size_t kLongestListedName = 32;
}  // namespace

void APMPPropertyMap::tracksScopeLayout() {
    scopeLayout_ = true;
}

// Names are short as a rule: compared in line, lengths first.
static bool APMPSameName(const APMPString& a, const APMPString& b) {
    std::size_t length = a.size();
    if (length != b.size()) return false;
    const char16_t* x = a.data();
    const char16_t* y = b.data();
    for (std::size_t i = 0; i < length; ++i)
        if (x[i] != y[i]) return false;
    return true;
}

// Every look-up hashes or compares the whole name: a long one is charged
// each time, whoever looks it up (a variable, a declaration, a property, a
// method, a call).
static void chargeName(const APMPString& name) {
    if (name.size() >= kAPMPTextBlock) APMPAddWork(APMPWorkOfSize(name.size()));
}

void APMPPropertyMap::reserve(std::size_t count) {
    // Exactly as many: a record made from a literal seldom gains names, and
    // thousands of small ones take half the room without the spare ones.
    if (listed_ && list_.empty() && count > 0) list_.reserve(std::min(count, kListedNames));
}

const APMPPropertyMap::Slot* APMPPropertyMap::lookupCharged(const APMPString& name) const {
    chargeName(name);
    if (listed_) {
        for (const auto& [listedName, slot] : list_)
            if (APMPSameName(listedName, name)) return &slot;
        return nullptr;
    }
    auto it = contents_->find(name);
    return it == contents_->end() ? nullptr : &it->second;
}

APMPPropertyMap::Slot& APMPPropertyMap::entry(const APMPString& name, bool& made) {
    made = false;
    if (Slot* slot = findSlot(name)) return *slot;
    made = true;
    held_.add(entryBytes(name));
    // The copy of the name, besides the look-up that found none.
    if (std::int64_t work = APMPWorkOfSize(name.size())) APMPAddWork(work);
    if (listed_ && list_.size() < kListedNames && name.size() <= kLongestListedName) {
        return list_.emplace_back(name, Slot{}).second;
    }
    if (listed_) {
        contents_ = std::make_unique<APMPNameTable<Slot>>();
        for (auto& [listedName, slot] : list_) contents_->emplace(listedName, std::move(slot));
        list_.drop();
        listed_ = false;
    }
    return (*contents_)[name];
}

APMPValueRef APMPPropertyMap::valueForName(const APMPString& name) const {
    const APMPValueRef* found = find(name);
    return found ? *found : APMPUndefined();
}
void APMPPropertyMap::setValue(const APMPValueRef& value, const APMPString& name) {
    if (immutable_) return;
    bool made = false;
    Slot& slot = entry(name, made);
    if (made) layoutChanged();
    if (slot.immutable) return;
    slot.value = value;
}
void APMPPropertyMap::setImmutableValue(const APMPValueRef& value, const APMPString& name) {
    if (immutable_) return;
    bool made = false;
    Slot& slot = entry(name, made);
    layoutChanged();
    if (slot.immutable) return;
    slot.value = value;
    slot.immutable = true;
}
bool APMPPropertyMap::assignIfPresent(const APMPValueRef& value, const APMPString& name) {
    Slot* slot = findSlot(name);
    if (!slot) return false;
    if (!immutable_ && !slot->immutable) slot->value = value;
    return true;
}
void APMPPropertyMap::removeValueForName(const APMPString& name) {
    if (immutable_) return;
    chargeName(name);
    if (listed_) {
        auto it = std::find_if(list_.begin(), list_.end(),
                               [&](const auto& listed) { return listed.first == name; });
        if (it == list_.end() || it->second.immutable) return;
        list_.erase(it);
    } else {
        auto it = contents_->find(name);
        if (it == contents_->end() || it->second.immutable) return;
        contents_->erase(it);
    }
    held_.release(entryBytes(name));
    layoutChanged();
}
std::vector<APMPString> APMPPropertyMap::allNames() const {
    std::vector<APMPString> names;
    names.reserve(count());
    for (const auto& [name, slot] : list_) names.push_back(name);
    if (contents_)
        for (const auto& [name, slot] : *contents_) names.push_back(name);
    return names;
}

// ---- map ----

APMPMapValue::~APMPMapValue() {
    propertyMap.releaseValuesLater();
    APMPFinishReleases();
}

std::shared_ptr<APMPMapValue> APMPMapValue::make() {
    return APMPMakeTracked<APMPMapValue>();
}
APMPString APMPMapValue::stringValueOrError(APMPErrorSlot&) const {
    return u"[object Object]";
}
double APMPMapValue::doubleValueOrError(APMPErrorSlot&) const {
    return std::numeric_limits<double>::quiet_NaN();
}
bool APMPMapValue::booleanValueOrError(APMPErrorSlot&) const {
    return true;
}

void APMPMapValue::markReferences(APMPMarker& marker) const {
    propertyMap.forEachValue([&](const APMPValueRef& value) { marker.markValue(value); });
}

// Shared by maps and functions: own function-valued properties, then
// "hasOwnProperty", then the base behaviour.
static APMPValueRef APMPApplyOnPropertyTable(APMPRuntimeValue& self, APMPPropertyMap& table,
                                             const APMPString& name, const APMPValueList& arguments,
                                             const APMPScopeRef& scope, APMPErrorSlot& error) {
    if (const APMPValueRef* property = table.find(name)) {
        if (!APMPIsKind(*property, APMPKind::Function)) {
            APMPSetError(error, kAPMPErrorNoMethod);
            return APMPUndefined();
        }
        APMPValueRef function = *property;  // keep alive during the call
        return static_cast<APMPFunctionValue&>(*function).invokeWithArguments(arguments, scope,
                                                                              error);
    }
    if (name == u"hasOwnProperty") {
        APMPValueList values = APMPEvaluateArguments(arguments, scope, error);
        if (error) return APMPUndefined();
        if (!APMPCheckArgumentCount(values, 1, error)) return APMPUndefined();
        APMPString key = values[0]->stringValueOrError(error);
        if (error) return APMPUndefined();
        return APMPBool(table.hasName(key));
    }
    return self.APMPRuntimeValue::applyWithName(name, arguments, scope, error);
}

APMPValueRef APMPMapValue::applyWithName(const APMPString& name, const APMPValueList& arguments,
                                         const APMPScopeRef& scope, APMPErrorSlot& error) {
    return APMPApplyOnPropertyTable(*this, propertyMap, name, arguments, scope, error);
}
namespace {
thread_local int tEqualityDepth = 0;

// Whether `self` equals `other`: itself, or a container of its kind whose
// contents `sameContents` finds equal. Containers that hold themselves
// compare unequal past the depth bound instead of recursing without end.
template <class Container, class SameContents>
bool APMPContainersEqual(const Container& self, const APMPRuntimeValue& other,
                         SameContents sameContents) {
    if (&self == &other) return true;
    if (other.kind() != self.kind()) return false;
    struct Depth {
        Depth() { ++tEqualityDepth; }
        ~Depth() { --tEqualityDepth; }
    } depth;
    if (tEqualityDepth > APMPRunContext::kNestingLimit) return false;
    return sameContents(static_cast<const Container&>(other));
}
}  // namespace

bool APMPMapValue::isEqualToRuntimeValue(const APMPRuntimeValue& other) const {
    return APMPContainersEqual(*this, other, [&](const APMPMapValue& map) {
        if (map.propertyMap.count() != propertyMap.count()) return false;
        for (const APMPString& name : propertyMap.allNames()) {
            const APMPValueRef* theirs = map.propertyMap.find(name);
            if (!theirs || !propertyMap.valueForName(name)->isEqualToRuntimeValue(**theirs))
                return false;
        }
        return true;
    });
}

// ---- array ----

namespace {
struct APMPHole final : APMPRuntimeValue {};
constexpr std::int64_t kSlotBytes = sizeof(APMPValueRef);
}  // namespace

APMPValueRef APMPArrayValue::makeHole() {
    return apmp_detail::shareForever<APMPHole>();
}

APMPArrayValue::~APMPArrayValue() {
    APMPReleaseBytes(accountedBytes_);
    elements_.forEachValue([](APMPValueRef& element) { releaseValueLater(std::move(element)); });
    propertyMap.releaseValuesLater();
    APMPFinishReleases();
}

std::shared_ptr<APMPArrayValue> APMPArrayValue::make() {
    return APMPMakeTracked<APMPArrayValue>();
}

std::shared_ptr<APMPArrayValue> APMPArrayValue::make(APMPValueList elements, APMPErrorSlot& error) {
    APMPAddWork(APMPWorkOfElements(elements.size()));
    auto array = make();
    if (!array->reserve(elements.size(), error)) return nullptr;
    array->elements_ = std::move(elements);
    array->account();
    return array;
}

std::shared_ptr<APMPArrayValue> APMPArrayValue::makeLiteral(const APMPValueList& arguments,
                                                            APMPEvaluated* computed,
                                                            APMPErrorSlot& error) {
    APMPAddWork(APMPWorkOfElements(arguments.size()));
    auto array = make();
    if (!array->reserve(arguments.size(), error)) return nullptr;
    array->elements_.reserve(arguments.size());
    // Numbers are boxed as the elements of a literal always were: an array
    // read as values would box them at every read.
    for (const APMPValueRef& argument : arguments)
        array->elements_.push_back(argument->kind() == APMPKind::Statement
                                       ? (computed++)->takeBoxed()
                                       : argument);
    array->account();
    return array;
}

bool APMPArrayValue::reserve(std::size_t newCount, APMPErrorSlot& error) {
    if (newCount > APMPRunContext::kMaxElements) {
        APMPSetError(error, kAPMPErrorSizeLimit);
        return false;
    }
    std::int64_t bytes = static_cast<std::int64_t>(newCount) * kElementBytes - accountedBytes_;
    return APMPReserveBytes(bytes, error);
}

void APMPArrayValue::account() {
    std::int64_t bytes = static_cast<std::int64_t>(elements_.size()) * kElementBytes;
    APMPAddBytes(bytes - accountedBytes_);
    accountedBytes_ = bytes;
}

void APMPArrayValue::markReferences(APMPMarker& marker) const {
    propertyMap.forEachValue([&](const APMPValueRef& value) { marker.markValue(value); });
    elements_.forEachValue([&](const APMPValueRef& element) { marker.markValue(element); });
}

void APMPArrayValue::releaseReferences() {
    propertyMap.clear();
    elements_.clear();
    account();
}

APMPValueList APMPArrayValue::allElements() const {
    APMPAddWork(APMPWorkOfElements(elements_.size()));
    APMPValueList all = elements_.toList();
    for (auto& element : all)
        if (element == emptyValue()) element = APMPUndefined();
    return all;
}

APMPString APMPArrayValue::stringValueWithSeparator(const APMPString& separator,
                                                    APMPErrorSlot& error) const {
    // Outside a run (a host turning a result into text) joins nest on this,
    // and the joins of one conversion share a budget of a run's size: an
    // array that reaches a long chain of arrays twice at every level would
    // otherwise be joined without bound.
    thread_local int tHostDepth = 0;
    thread_local std::int64_t tHostWork = 0;
    APMPString out;
    APMPRunContext* context = APMPRunContext::current();
    int& depth = context ? context->depth : tHostDepth;
    // Joining an array that holds itself must not recurse without bound.
    if (depth >= (context ? context->depthLimit : APMPRunContext::kDepthLimit) ||
        !APMPStackHasRoom()) {
        APMPSetError(error, kAPMPErrorDepthLimit);
        return {};
    }
    // Each element's text is made like an evaluation's result.
    const auto elements = static_cast<std::int64_t>(elements_.size());
    if (context) {
        if (!APMPChargeWork(elements, error)) return {};
    } else {
        tHostWork = depth == 0 ? elements : tHostWork + elements;
        if (tHostWork > APMPRunContext::kInstructionLimit) {
            APMPSetError(error, kAPMPErrorInstructionLimit);
            return {};
        }
    }
    ++depth;
    for (std::size_t i = 0; i < elements_.size(); ++i) {
        const APMPValueRef& element = elements_[i];
        if (element != emptyValue() && element->kind() != APMPKind::Undefined &&
            element->kind() != APMPKind::Null) {
            APMPString text = element->stringValueOrError(error);
            if (error) {
                out.clear();
                break;
            }
            out += text;
        }
        if (i + 1 < elements_.size()) out += separator;
        if (!APMPCheckStringLength(out.size(), error)) {
            out.clear();
            break;
        }
    }
    --depth;
    return out;
}

APMPString APMPArrayValue::stringValueOrError(APMPErrorSlot& error) const {
    return stringValueWithSeparator(u",", error);
}
double APMPArrayValue::doubleValueOrError(APMPErrorSlot& error) const {
    APMPString text = stringValueOrError(error);
    return APMPStringToNumber(text);
}
bool APMPArrayValue::booleanValueOrError(APMPErrorSlot&) const {
    return true;
}

APMPValueRef APMPArrayValue::applyWithName(const APMPString& name, const APMPValueList& arguments,
                                           const APMPScopeRef& scope, APMPErrorSlot& error) {
    if (const APMPValueRef* property = propertyMap.find(name)) {
        if (!APMPIsKind(*property, APMPKind::Function)) {
            APMPSetError(error, kAPMPErrorNoMethod);
            return APMPUndefined();
        }
        APMPValueRef function = *property;
        return static_cast<APMPFunctionValue&>(*function).invokeWithArguments(arguments, scope,
                                                                              error);
    }
    auto self = shared_from_this();
    return APMPArrayCommandEvaluator::evaluateCommand(name, self, arguments, scope, error);
}

bool APMPArrayValue::isEqualToRuntimeValue(const APMPRuntimeValue& other) const {
    return APMPContainersEqual(*this, other, [&](const APMPArrayValue& array) {
        if (array.elements_.size() != elements_.size()) return false;
        for (std::size_t i = 0; i < elements_.size(); ++i) {
            bool holeA = elements_[i] == emptyValue(), holeB = array.elements_[i] == emptyValue();
            if (holeA || holeB) {
                if (holeA != holeB) return false;
                continue;
            }
            if (!elements_[i]->isEqualToRuntimeValue(*array.elements_[i])) return false;
        }
        return true;
    });
}

bool APMPArrayValue::setLength(std::uint64_t length, APMPErrorSlot& error) {
    if (length < elements_.size()) {
        elements_.shrink(length);
    } else if (length > elements_.size()) {
        if (!reserve(length, error)) return false;
        APMPAddWork(APMPWorkOfElements(length - elements_.size()));
        elements_.resize(length, emptyValue());
    }
    account();
    return true;
}

std::shared_ptr<APMPArrayValue> APMPArrayValue::subarrayWithRange(std::uint64_t start,
                                                                  std::uint64_t length,
                                                                  APMPErrorSlot& error) const {
    start = std::min<std::uint64_t>(start, elements_.size());
    length = std::min<std::uint64_t>(length, elements_.size() - start);
    return make(APMPValueList(elements_.begin() + static_cast<std::ptrdiff_t>(start),
                              elements_.begin() + static_cast<std::ptrdiff_t>(start + length)),
                error);
}

APMPValueList APMPArrayValue::spliceFrom(std::int64_t start, std::int64_t deleteCount,
                                         const APMPValueList& values, APMPErrorSlot& error) {
    auto count = static_cast<std::int64_t>(elements_.size());
    start = std::clamp<std::int64_t>(start, 0, count);
    deleteCount = std::clamp<std::int64_t>(deleteCount, 0, count - start);
    if (!reserve(elements_.size() - static_cast<std::size_t>(deleteCount) + values.size(), error))
        return {};
    APMPAddWork(APMPWorkOfElements(elements_.size() + values.size()));
    auto first = elements_.begin() + start;
    APMPValueList removed(first, first + deleteCount);
    elements_.erase(first, first + deleteCount);
    elements_.insert(elements_.begin() + start, values.begin(), values.end());
    account();
    return removed;
}

void APMPArrayValue::concat(const APMPValueRef& value, APMPErrorSlot& error) {
    if (value->kind() == APMPKind::Control) {
        APMPSetError(error, kAPMPErrorArgumentKind);
        return;
    }
    if (value->kind() == APMPKind::Array) {
        // Copy first: the value may be this very array.
        APMPValueList other = static_cast<const APMPArrayValue&>(*value).elements_.toList();
        if (!reserve(elements_.size() + other.size(), error)) return;
        APMPAddWork(APMPWorkOfElements(other.size()));
        elements_.insert(elements_.end(), other.begin(), other.end());
    } else {
        if (!reserve(elements_.size() + 1, error)) return;
        elements_.push_back(value);
    }
    account();
}

void APMPArrayValue::reverse() {
    APMPAddWork(APMPWorkOfElements(elements_.size()));
    std::reverse(elements_.begin(), elements_.end());
}

APMPValueRef APMPArrayValue::removeFirstElement() {
    if (elements_.empty()) return APMPUndefined();
    APMPValueRef first = std::move(elements_.front());
    elements_.popFront();
    account();
    return first;
}

void APMPArrayValue::removeLastInto(APMPEvaluated& last) {
    if (elements_.empty()) {
        last.value = APMPUndefined();
        return;
    }
    const std::size_t at = elements_.size() - 1;
    double number;
    if (elements_.numberAt(at, number)) {
        last.setNumber(number);
    } else {
        last.value = std::move(elements_[at]);
        if (last.value == emptyValue()) last.value = APMPUndefined();
    }
    elements_.pop_back();
    account();
}

std::size_t APMPArrayValue::appendElements(const APMPValueList& values, APMPErrorSlot& error) {
    if (!reserve(elements_.size() + values.size(), error)) return elements_.size();
    APMPAddWork(APMPWorkOfElements(values.size()));
    // Most appends are of one value, which needs no range insert.
    if (values.size() == 1)
        elements_.push_back(values[0]);
    else
        elements_.insert(elements_.end(), values.begin(), values.end());
    account();
    return elements_.size();
}

std::size_t APMPArrayValue::appendEvaluated(APMPEvaluated* values, std::size_t count,
                                            APMPErrorSlot& error) {
    if (!reserve(elements_.size() + count, error)) return elements_.size();
    APMPAddWork(APMPWorkOfElements(count));
    for (std::size_t i = 0; i < count; ++i) {
        if (values[i].value)
            elements_.push_back(std::move(values[i].value));
        else
            elements_.pushNumber(values[i].number);
    }
    account();
    return elements_.size();
}

std::size_t APMPArrayValue::prependElements(const APMPValueList& values, APMPErrorSlot& error) {
    if (!reserve(elements_.size() + values.size(), error)) return elements_.size();
    APMPAddWork(APMPWorkOfElements(elements_.size() + values.size()));
    elements_.insert(elements_.begin(), values.begin(), values.end());
    account();
    return elements_.size();
}

std::int64_t APMPArrayValue::indexOfValue(const APMPValueRef& value, std::uint64_t fromIndex,
                                          APMPErrorSlot& error) const {
    if (!APMPChargeWork(APMPWorkOfElements(elements_.size()), error)) return -1;
    for (std::uint64_t i = fromIndex; i < elements_.size(); ++i) {
        bool equal = APMPStrictEquals(*elements_[i], *value, error);
        if (error || !APMPWithinBudget(error)) return -1;
        if (equal) return static_cast<std::int64_t>(i);
    }
    return -1;
}

std::int64_t APMPArrayValue::lastIndexOfValue(const APMPValueRef& value, std::uint64_t fromIndex,
                                              APMPErrorSlot& error) const {
    if (elements_.empty()) return -1;
    if (!APMPChargeWork(APMPWorkOfElements(elements_.size()), error)) return -1;
    std::uint64_t i = std::min<std::uint64_t>(fromIndex, elements_.size() - 1);
    for (;; --i) {
        bool equal = APMPStrictEquals(*elements_[i], *value, error);
        if (error || !APMPWithinBudget(error)) return -1;
        if (equal) return static_cast<std::int64_t>(i);
        if (i == 0) break;
    }
    return -1;
}

void APMPArrayValue::sortUsingFunctionValue(const APMPValueRef& function, const APMPScopeRef&,
                                            APMPErrorSlot& error) {
    auto* comparator = APMPIsKind(function, APMPKind::Function)
                           ? static_cast<APMPFunctionValue*>(function.get())
                           : nullptr;
    const std::size_t count = elements_.size();
    if (count < 2) return;
    // The copy and the merge buffer are held while the comparator runs.
    APMPHeldBytes held;
    if (!held.charge(static_cast<std::int64_t>(2 * count) * kSlotBytes, error)) return;
    const APMPValueRef& hole = emptyValue();
    // Rank: 0 ordinary, 1 undefined, 2 hole; ordinary values compare below.
    auto rank = [&](const APMPValueRef& v) {
        return v == hole ? 2 : v->kind() == APMPKind::Undefined ? 1 : 0;
    };
    // One argument list for every comparison instead of one each. The
    // caller holds the comparator for as long as the sort runs.
    APMPValueList arguments(2);
    auto less = [&](const APMPValueRef& a, const APMPValueRef& b) -> bool {
        if (!APMPChargeWork(1, error)) return false;
        int ra = rank(a), rb = rank(b);
        if (ra != rb) return ra < rb;
        if (ra != 0) return false;
        if (comparator) {
            arguments[0] = a;
            arguments[1] = b;
            double d = comparator->invokeForNumber(arguments, error);
            return !error && d < 0;
        }
        APMPString storageA, storageB;
        std::u16string_view sa = APMPTextOf(*a, storageA, error);
        if (error) return false;
        std::u16string_view sb = APMPTextOf(*b, storageB, error);
        return !error && APMPCompareTexts(sa, sb) < 0;
    };
    // A script's comparator need not be a consistent order, may fail, and
    // may change this array while it runs. A bottom-up merge sort on a copy
    // reads and writes only within its two buffers whatever the comparator
    // answers; the library sorts assume a strict weak order and do not.
    APMPValueList sorted = elements_.toList();
    APMPValueList buffer(count);
    for (std::size_t width = 1; width < count && !error; width *= 2) {
        for (std::size_t left = 0; left < count && !error; left += 2 * width) {
            std::size_t middle = std::min(left + width, count);
            std::size_t right = std::min(left + 2 * width, count);
            std::size_t i = left, j = middle, k = left;
            while (i < middle && j < right) {
                // Stable: the right element goes first only when it is less.
                if (less(sorted[j], sorted[i]))
                    buffer[k++] = sorted[j++];
                else
                    buffer[k++] = sorted[i++];
                if (error) break;
            }
            if (error) break;
            while (i < middle) buffer[k++] = sorted[i++];
            while (j < right) buffer[k++] = sorted[j++];
        }
        if (!error) sorted.swap(buffer);
    }
    arguments.clear();
    if (error) return;
    // The comparator may have resized the array meanwhile: the sorted copy
    // replaces whatever it holds now.
    elements_ = std::move(sorted);
    account();
}

bool APMPArrayValue::hasProperty(const APMPValueRef& property, APMPErrorSlot& error) const {
    double index = 0;
    if (APMPArrayIndexOf(*property, index))
        return index < static_cast<double>(elements_.size()) &&
               !elements_.holds(static_cast<std::size_t>(index), emptyValue());
    APMPString name = property->stringValueOrError(error);
    if (error) return false;
    return propertyMap.hasName(name);
}

APMPValueRef APMPArrayValue::valueForProperty(const APMPValueRef& property,
                                              APMPErrorSlot& error) const {
    // An index converts to text without fail: the text is only made for names.
    double index = 0;
    if (APMPArrayIndexOf(*property, index)) return *elementForIndex(index);
    APMPString name = property->stringValueOrError(error);
    if (error) return APMPUndefined();
    if (property->kind() == APMPKind::String && name == u"length")
        return APMPNumberValue::make(static_cast<double>(elements_.size()));
    return propertyMap.valueForName(name);
}

const APMPValueRef* APMPArrayValue::elementPastEnd(double index) {
    return APMPIsIndexNumber(index) ? &APMPUndefined() : nullptr;
}

void APMPArrayValue::setValue(const APMPValueRef& value, const APMPValueRef& property,
                              APMPErrorSlot& error) {
    // An index converts to text without fail: the text is only made for names.
    double index = 0;
    if (APMPArrayIndexOf(*property, index)) {
        setElement(index, value, error);
        return;
    }
    APMPString name = property->stringValueOrError(error);
    if (error) return;
    if (property->kind() == APMPKind::String && name == u"length") {
        double length = 0;
        if (!APMPArrayIndexOf(*value, length)) {
            APMPSetError(error, kAPMPErrorArrayLength);
            return;
        }
        if (length > static_cast<double>(APMPRunContext::kMaxElements)) {
            APMPSetError(error, kAPMPErrorSizeLimit);
            return;
        }
        setLength(static_cast<std::uint64_t>(length), error);
        return;
    }
    propertyMap.setValue(value, name);
}

template <class Put, class Append>
void APMPArrayValue::putElement(double index, Put put, Append append, APMPErrorSlot& error) {
    if (index >= static_cast<double>(APMPRunContext::kMaxElements)) {
        APMPSetError(error, kAPMPErrorSizeLimit);
        return;
    }
    auto i = static_cast<std::size_t>(index);
    if (i < elements_.size()) {
        put(i);
    } else if (i == elements_.size()) {
        // Appending needs no hole first.
        if (!reserve(i + 1, error)) return;
        append();
        account();
    } else if (setLength(i + 1, error)) {
        put(i);
    }
}

void APMPArrayValue::setElement(double index, APMPValueRef value, APMPErrorSlot& error) {
    putElement(
        index, [&](std::size_t i) { elements_.assign(i, std::move(value)); },
        [&] { elements_.push_back(std::move(value)); }, error);
}

void APMPArrayValue::setNumberElement(double index, double number, APMPErrorSlot& error) {
    putElement(
        index, [&](std::size_t i) { elements_.setNumber(i, number); },
        [&] { elements_.pushNumber(number); }, error);
}


void APMPArrayValue::removeValueForProperty(const APMPValueRef& property, APMPErrorSlot& error) {
    double index = 0;
    if (APMPArrayIndexOf(*property, index)) {
        if (index < static_cast<double>(elements_.size()))
            elements_.assign(static_cast<std::size_t>(index), emptyValue());
        return;
    }
    APMPString name = property->stringValueOrError(error);
    if (error) return;
    propertyMap.removeValueForName(name);
}

std::vector<APMPValueRef> APMPArrayValue::allPropertyNames() const {
    std::vector<APMPValueRef> names;
    for (const APMPString& name : propertyMap.allNames())
        names.push_back(APMPStringValue::make(name));
    for (std::size_t i = 0; i < elements_.size(); ++i)
        if (!elements_.holds(i, emptyValue()))
            names.push_back(APMPStringValue::make(APMPNumberToString(static_cast<double>(i))));
    return names;
}

// ---- the lists loops visit ----

namespace {
constexpr std::int64_t kIndexTextBytes = 16;

bool addNames(const APMPPropertyMap& table, APMPListBuilder& keys, APMPErrorSlot& error) {
    if (!keys.reserve(table.count(), APMPListBuilder::kValueBytes, error)) return false;
    bool fits = true;
    table.forEachName([&](const APMPString& name) {
        if (fits && (fits = APMPCheckStringLength(name.size(), error)))
            keys.add(APMPStringValue::make(name));
    });
    return fits;
}

APMPValueRef indexText(std::size_t i) {
    return APMPStringValue::make(APMPNumberToString(static_cast<double>(i)));
}
}  // namespace

bool APMPLoopKeys(const APMPValueRef& collection, APMPListBuilder& keys, APMPErrorSlot& error) {
    switch (collection->kind()) {
        case APMPKind::String: {
            std::size_t length = static_cast<const APMPStringValue&>(*collection).value.size();
            if (!keys.reserve(length, APMPListBuilder::kValueBytes + kIndexTextBytes, error))
                return false;
            for (std::size_t i = 0; i < length; ++i) keys.add(indexText(i));
            return true;
        }
        case APMPKind::Array: {
            const auto& array = static_cast<const APMPArrayValue&>(*collection);
            if (!addNames(array.propertyMap, keys, error)) return false;
            const auto& elements = array.elements();
            if (!keys.reserve(elements.size(), APMPListBuilder::kValueBytes + kIndexTextBytes,
                              error))
                return false;
            for (std::size_t i = 0; i < elements.size(); ++i)
                if (elements[i] != APMPArrayValue::emptyValue()) keys.add(indexText(i));
            return true;
        }
        case APMPKind::Map:
            return addNames(static_cast<const APMPMapValue&>(*collection).propertyMap, keys, error);
        case APMPKind::Function:
            return addNames(static_cast<const APMPFunctionValue&>(*collection).propertyMap, keys,
                            error);
        default:
            return true;
    }
}

bool APMPLoopItems(const APMPValueRef& collection, APMPListBuilder& items, APMPErrorSlot& error) {
    if (collection->kind() == APMPKind::String) {
        const APMPString& text = static_cast<const APMPStringValue&>(*collection).value;
        if (!items.reserve(text.size(), APMPListBuilder::kValueBytes, error)) return false;
        for (char16_t unit : text) items.add(APMPStringValue::make(APMPString(1, unit)));
        return true;
    }
    if (collection->kind() == APMPKind::Array) {
        const auto& elements = static_cast<const APMPArrayValue&>(*collection).elements();
        // The items are the elements themselves: only their slots are new.
        if (!items.reserve(elements.size(), kSlotBytes, error)) return false;
        for (const APMPValueRef& element : elements)
            items.add(element == APMPArrayValue::emptyValue() ? APMPUndefined() : element);
        return true;
    }
    APMPSetError(error, kAPMPErrorNotIterable);
    return false;
}

// ---- function ----

APMPFunctionValue::APMPFunctionValue(APMPString functionName, std::vector<APMPString> parameters,
                                     APMPValueList statements, APMPScopeRef definingScope)
    : APMPRuntimeValue(APMPKind::Function),
      functionName(std::move(functionName)),
      parameters(std::move(parameters)),
      statements(std::move(statements)),
      definingScope(std::move(definingScope)) {}

APMPFunctionValue::~APMPFunctionValue() {
    propertyMap.releaseValuesLater();
    for (APMPValueRef& statement : statements) APMPReleaseLater(std::move(statement));
    APMPReleaseLater(std::move(body_));
    APMPReleaseLater(std::move(definingScope));
    for (auto& spare : spareCalls_) APMPReleaseLater(std::move(spare->scope));
    APMPFinishReleases();
}

std::shared_ptr<APMPFunctionValue> APMPFunctionValue::make(APMPString functionName,
                                                           std::vector<APMPString> parameters,
                                                           APMPValueList statements,
                                                           APMPScopeRef definingScope) {
    return APMPMakeTracked<APMPFunctionValue>(std::move(functionName), std::move(parameters),
                                              std::move(statements), std::move(definingScope));
}

APMPString APMPFunctionValue::stringValueOrError(APMPErrorSlot&) const {
    return functionName;
}
double APMPFunctionValue::doubleValueOrError(APMPErrorSlot&) const {
    return std::numeric_limits<double>::quiet_NaN();
}
bool APMPFunctionValue::booleanValueOrError(APMPErrorSlot&) const {
    return true;
}
APMPValueRef APMPFunctionValue::applyWithName(const APMPString& name,
                                              const APMPValueList& arguments,
                                              const APMPScopeRef& scope, APMPErrorSlot& error) {
    return APMPApplyOnPropertyTable(*this, propertyMap, name, arguments, scope, error);
}
bool APMPFunctionValue::isEqualToRuntimeValue(const APMPRuntimeValue& other) const {
    if (this == &other) return true;
    if (other.kind() != APMPKind::Function) return false;
    const auto& function = static_cast<const APMPFunctionValue&>(other);
    return !functionName.empty() && function.functionName == functionName;
}
void APMPFunctionValue::markReferences(APMPMarker& marker) const {
    propertyMap.forEachValue([&](const APMPValueRef& value) { marker.markValue(value); });
    marker.markScope(definingScope.get());
    for (const auto& spare : spareCalls_) {
        marker.markScope(spare->scope.get());
        for (const auto& entry : spare->kept.entries) marker.markScope(entry.scope.get());
    }
}

void APMPFunctionValue::releaseReferences() {
    propertyMap.clear();
    statements.clear();
    body_.reset();
    definition_.reset();
    definingScope.reset();
    // A call under way still binds into the spare of its level.
    for (auto& spare : spareCalls_) {
        spare->scope.reset();
        spare->kept.clear();
    }
}

APMPValueRef APMPFunctionValue::invokeWithArguments(const APMPValueList& arguments,
                                                    const APMPScopeRef& scope,
                                                    APMPErrorSlot& error) {
    APMPValueList values = APMPEvaluateArguments(arguments, scope, error);
    if (error) return APMPUndefined();
    return invokeWithEvaluatedArguments(values, error);
}

APMPValueRef APMPFunctionValue::invokeWithEvaluatedArguments(const APMPValueList& arguments,
                                                             APMPErrorSlot& error) {
    return call(arguments, error);
}

double APMPFunctionValue::invokeForNumber(APMPValueList& arguments, APMPErrorSlot& error) {
    // Native functions answer through their own invocation.
    if (typeid(*this) != typeid(APMPFunctionValue)) {
        APMPValueRef result = invokeWithEvaluatedArguments(arguments, error);
        if (error) return std::numeric_limits<double>::quiet_NaN();
        return result->doubleValueOrError(error);
    }
    APMPEvaluated result;
    if (!run(*body(), arguments.size(),
             [&](std::size_t i, APMPValueRef& entry) { entry = std::move(arguments[i]); }, error,
             result))
        return std::numeric_limits<double>::quiet_NaN();
    if (!result.value) return result.number;
    return result.value->doubleValueOrError(error);
}

const std::shared_ptr<const APMPCode>& APMPFunctionValue::compileBody() {
    body_ = definition_ ? apmp_detail::functionBodyOf(*definition_, statements, parameters)
                        : apmp_detail::compileFunctionBody(statements, parameters);
    definition_.reset();
    // A body is compiled again only once its function is released, with no
    // statements and no names; a level's caches are made before its call
    // runs, and never move while it looks at them.
    caches_ = std::max(caches_, apmp_detail::callCaches(*body_));
    return body_;
}

APMPValueRef APMPFunctionValue::call(const APMPValueList& arguments, APMPErrorSlot& error) {
    // Keep the body alive while it runs: it may redefine this very function.
    // Holding the function itself is enough; the body is only dropped when
    // the runtime releases it between runs.
    std::shared_ptr<const APMPRuntimeValue> self = weak_from_this().lock();
    std::shared_ptr<const APMPCode> held = self ? nullptr : body();
    APMPEvaluated result;
    if (!run(*body(), arguments.size(),
             [&](std::size_t i, APMPValueRef& entry) { entry = arguments[i]; }, error, result))
        return APMPUndefined();
    return result.takeBoxed();
}

bool APMPFunctionValue::callInto(APMPEvaluated* arguments, std::size_t count,
                                 APMPErrorSlot& error, APMPEvaluated& result) {
    // Those past the parameters are bound to none; the others are moved.
    for (std::size_t i = parameters.size(); i < count; ++i) arguments[i].value.reset();
    return run(
        *body(), count,
        [&](std::size_t i, APMPValueRef& entry) {
            APMPEvaluated& argument = arguments[i];
            if (argument.value)
                entry = std::move(argument.value);
            else if (!entry)
                // A parameter of a kept call scope: a number of its own is
                // written in place at every later call.
                entry = APMPNumberValue::makeOwned(argument.number);
            else
                apmp_detail::storeNumber(entry, argument.number);
        },
        error, result);
}

template <typename Bind>
bool APMPFunctionValue::run(const APMPCode& code, std::size_t given, Bind bind,
                            APMPErrorSlot& error, APMPEvaluated& result) {
    // Calls are what nests without bound: each looks at the stack first.
    if (!APMPStackHasRoom()) {
        APMPSetError(error, kAPMPErrorDepthLimit);
        return false;
    }
    if (!definingScope) {  // released with its runtime
        result.value = APMPUndefined();
        return true;
    }
    const std::size_t count = parameters.size();
    auto argument = [&](std::size_t i, APMPValueRef& entry) {
        if (i < given)
            bind(i, entry);
        else
            entry = APMPUndefined();
    };
    // This call binds into the spare of its level, held while it runs.
    const std::size_t level = running_;
    while (level >= spareCalls_.size()) spareCalls_.push_back(APMPMakeCounted<SpareCall>());
    SpareCall& spare = *spareCalls_[level];
    if (spare.cacheCount < caches_) [[unlikely]] {
        spare.caches.resize(caches_);
        spare.cacheCount = caches_;
    }
    APMPScopeRef callScope = std::move(spare.scope);
    const std::vector<APMPString>& locals = apmp_detail::callLocals(code);
    // Whether the call's scope holds just the parameters and the locals,
    // their entries in `spare.bound`: a kept scope does.
    bool exact = count + locals.size() <= kBoundParameters;
    if (callScope && exact) {
        for (std::size_t i = 0; i < count; ++i) argument(i, spare.bound[i]->value);
    } else {
        if (!callScope) callScope = definingScope->createChildScope();
        for (std::size_t i = 0; i < count; ++i) {
            APMPValueRef value;
            argument(i, value);
            callScope->addValue(value, parameters[i]);
        }
        // It holds the locals from the start, as a kept scope does: a call
        // that returns before declaring them leaves a scope the next call
        // can keep, rather than one dropped and made again at each call,
        // every change of a scope's names making every call look its names
        // up afresh.
        if (exact)
            for (const APMPString& local : locals)
                if (!callScope->contents.hasName(local)) callScope->addValue(nullptr, local);
        const std::size_t names = count + locals.size();
        exact = exact && callScope->contents.count() == names;
        if (exact)
            for (std::size_t i = 0; i < names; ++i)
                spare.bound[i] =
                    callScope->contents.findSlot(i < count ? parameters[i] : locals[i - count]);
    }
    running_ = level + 1;
    bool ran = apmp_detail::runFunctionBody(code, callScope,
                                            exact ? spare.bound.data() : nullptr,
                                            spare.caches.data(), spare.kept, error, result);
    running_ = level;
    keepCallScope(callScope, spare, exact, locals);
    return ran;
}

namespace {
// What a kept scope's entry holds while it waits: a number nothing else
// holds, which the next call may write in place, or nothing. It asks what
// apmp_detail::ownsNumber asks in its own words: through the helper, GCC
// inlines the call path around it differently, and calls cost up to 1% more
// instructions.
__attribute__((always_inline)) inline void emptyKeptEntry(APMPValueRef& value) {
    if (value && !(value->kind() == APMPKind::Number && value.use_count() == 1)) value.reset();
}
}  // namespace

// A scope that no closure or other scope kept and that holds exactly the
// parameters and the locals of the body, all writable, cannot be told from a
// fresh one once the parameters are bound again, since nothing reads or
// assigns a local before its declaration runs again; the names resolved in
// it stay resolved for the next call. A call scope only gains names, so with
// its count unchanged its entries have not moved. Its names hold nothing
// while it waits but a number nothing else holds, which the next call may
// write in place.
__attribute__((always_inline)) inline void APMPFunctionValue::keepCallScope(
    APMPScopeRef& scope, SpareCall& spare, bool bound, const std::vector<APMPString>& locals) {
    const std::size_t names = parameters.size() + locals.size();
    // A scope kept for a loop of the body holds the call's scope too, when
    // it was made in it; made in another, it would keep that from being
    // kept, and goes.
    long holders = 1;
    if (spare.kept.used) [[unlikely]] {
        spare.kept.keepWithin(scope);
        holders += spare.kept.madeIn(scope);
        // They wait as the call's scope does, holding nothing that is not
        // theirs: their names are given values again before anything
        // reads them.
        for (auto& entry : spare.kept.entries)
            if (entry.scope)
                entry.scope->contents.forEachSlot(
                    [](APMPPropertyMap::Slot& slot) { emptyKeptEntry(slot.value); });
    }
    if (scope.use_count() != holders || scope->contents.isImmutable() ||
        scope->contents.count() != names)
        return;
    if (!bound) return keepUnboundCallScope(scope, spare, locals);
    // The entries the call bound, which `spare` holds already.
    for (std::size_t i = 0; i < names; ++i) {
        APMPPropertyMap::Slot* slot = spare.bound[i];
        // A scope not kept is dropped here, whatever it was emptied of.
        if (slot->immutable) return;
        emptyKeptEntry(slot->value);
    }
    spare.scope = std::move(scope);
}

void APMPFunctionValue::keepUnboundCallScope(APMPScopeRef& scope, SpareCall& spare,
                                             const std::vector<APMPString>& locals) {
    const std::size_t count = parameters.size();
    const std::size_t names = count + locals.size();
    for (std::size_t i = 0; i < names; ++i) {
        APMPPropertyMap::Slot* slot =
            scope->contents.findSlot(i < count ? parameters[i] : locals[i - count]);
        if (!slot || slot->immutable) return;
        emptyKeptEntry(slot->value);
        if (i < kBoundParameters) spare.bound[i] = slot;
    }
    spare.scope = std::move(scope);
}

// ---- control and statement ----

APMPValueRef APMPControlValue::returnValueWithData(APMPValueRef data) {
    return APMPMakeCounted<APMPControlValue>(APMPControlType::Return,
                                             data ? std::move(data) : APMPUndefined());
}
bool APMPControlValue::isEqualToRuntimeValue(const APMPRuntimeValue& other) const {
    if (other.kind() != APMPKind::Control) return false;
    const auto& control = static_cast<const APMPControlValue&>(other);
    return control.type == type && data->isEqualToRuntimeValue(*control.data);
}

APMPStatementValue::APMPStatementValue(APMPString name, APMPValueList statementArguments)
    : APMPRuntimeValue(APMPKind::Statement),
      functionName(std::move(name)),
      arguments(std::move(statementArguments)),
      command(APMPCommandRegistrar::sharedInstance().slotFor(functionName)) {
    // A block runs in the scope its statement was scanned for.
    if (command && functionName == u"53") blockDeclares = APMPMayDeclare(arguments);
}

bool APMPStatementValue::isEqualToRuntimeValue(const APMPRuntimeValue& other) const {
    if (this == &other) return true;
    if (other.kind() != APMPKind::Statement) return false;
    const auto& statement = static_cast<const APMPStatementValue&>(other);
    if (statement.functionName != functionName || statement.arguments.size() != arguments.size())
        return false;
    for (std::size_t i = 0; i < arguments.size(); ++i)
        if (!arguments[i]->isEqualToRuntimeValue(*statement.arguments[i])) return false;
    return true;
}

// ---- scope ----

// Taken a block at a time from one count for every thread, so that no two
// scopes anywhere share one.
std::uint64_t APMPScope::newStamp() {
    constexpr std::uint64_t kBlock = 1024;
    static std::atomic<std::uint64_t> next{1};
    thread_local std::uint64_t at = 0, end = 0;
    if (at == end) {
        at = next.fetch_add(kBlock, std::memory_order_relaxed);
        end = at + kBlock;
    }
    return at++;
}

APMPScope::APMPScope(APMPScopeRef parentScope) : parentScope_(std::move(parentScope)) {
    contents.tracksScopeLayout();
    if (parentScope_) {
        context_ = &parentScope_->context();
    } else {
        ownContext_ = std::make_shared<APMPRunContext>();
        context_ = ownContext_.get();
    }
}

APMPScope::~APMPScope() {
    contents.releaseValuesLater();
    APMPReleaseLater(std::move(parentScope_));
    APMPFinishReleases();
}

void APMPScope::markReferences(APMPMarker& marker) const {
    contents.forEachValue([&](const APMPValueRef& value) { marker.markValue(value); });
    marker.markScope(parentScope_.get());
}

APMPScopeRef APMPScope::make(APMPScopeRef parentScope) {
    auto scope = APMPMakeCounted<APMPScope>(std::move(parentScope));
    if (scope->parentScope_) scope->context_->track(scope);
    return scope;
}

APMPScopeRef APMPScope::createChildScope() {
    return make(shared_from_this());
}

bool APMPScope::hasName(const APMPString& name) const {
    for (const APMPScope* scope = this; scope; scope = scope->parentScope_.get())
        if (scope->contents.hasName(name)) return true;
    return false;
}

APMPValueRef APMPScope::valueForName(const APMPString& name) const {
    for (const APMPScope* scope = this; scope; scope = scope->parentScope_.get())
        if (const APMPValueRef* value = scope->contents.find(name)) return *value;
    return APMPUndefined();
}

void APMPScope::addValue(const APMPValueRef& value, const APMPString& name) {
    contents.setValue(value, name);
}

void APMPScope::addImmutableValue(const APMPValueRef& value, const APMPString& name) {
    contents.setImmutableValue(value, name);
}

void APMPScope::setValue(const APMPValueRef& value, const APMPString& name) {
    APMPScope* scope = this;
    while (true) {
        if (scope->contents.isImmutable()) return;
        if (!scope->contents.hasName(name) && scope->parentScope_ &&
            scope->parentScope_->hasName(name)) {
            scope = scope->parentScope_.get();
            continue;
        }
        scope->contents.setValue(value, name);
        return;
    }
}

bool APMPScope::assignExisting(const APMPValueRef& value, const APMPString& name) {
    // Like setValue, a frozen scope on the way ends the write silently.
    bool frozen = false;
    for (APMPScope* scope = this; scope; scope = scope->parentScope_.get()) {
        frozen = frozen || scope->contents.isImmutable();
        if (frozen ? scope->contents.hasName(name) : scope->contents.assignIfPresent(value, name))
            return true;
    }
    return false;
}
