#pragma once
// The values a measurement script handles: numbers, strings, booleans, null,
// undefined, arrays (with holes), maps, functions, control values (break,
// continue, return) and statements; the property table behind scopes, maps,
// arrays and functions; and the scope chain.
//
// Every operation that can fail takes an error slot last; on failure it
// stores an error of the script domain and answers undefined (or the
// documented fallback). Values are used by one thread at a time; the shared
// singletons are immutable and may be read from any thread.
//
// Programs are bounded: evaluation depth, the length of any one string or
// array, and the bytes held by all live script values together.
// Exceeding a bound fails with kAPMPErrorDepthLimit or kAPMPErrorSizeLimit
// instead of exhausting the stack or memory.

#include <array>
#include <cmath>
#include <limits>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/foundation/Error.h"

inline constexpr const char* kAPMPScriptErrorDomain =
    "com.zevera.ruv.measurement.script.ErrorDomain";

enum APMPErrorCode : int {
    kAPMPErrorUndeclared = 2,
    kAPMPErrorNoBoolean = 3,
    kAPMPErrorNoNumber = 4,
    kAPMPErrorNoString = 5,
    kAPMPErrorWriteOnNull = 6,
    kAPMPErrorMethodOnNull = 7,
    kAPMPErrorReduceEmpty = 8,
    kAPMPErrorArgumentCount = 9,
    kAPMPErrorArgumentKind = 10,
    kAPMPErrorArrayLength = 11,
    kAPMPErrorEntityKind = 12,
    kAPMPErrorObjectClass = 13,
    kAPMPErrorNoCommandName = 14,
    kAPMPErrorModuleMissing = 15,
    kAPMPErrorNotIterable = 16,
    kAPMPErrorNoMethod = 17,
    kAPMPErrorInstructionLimit = 18,
    kAPMPErrorDepthLimit = 19,
    kAPMPErrorSizeLimit = 20,
    kAPMPErrorRegexTimeLimit = 21,
};

using APMPErrorSlot = std::optional<NSError>;
void APMPSetError(APMPErrorSlot& error, int code);

using APMPString = std::u16string;
APMPString APMPUTF16(std::string_view utf8);
std::string APMPUTF8(const APMPString& text);

// Compares the keys of every table keyed by names. std::equal_to of a text
// compares unit by unit, and libstdc++ compares a key so with each key of a
// table of up to twenty texts at every look-up, without hashing it: a map of a
// dozen names read by computed keys in a loop ran at twice the reference's
// time. Names are compared four units at a time, as listed names are.
struct APMPNameEqual {
    bool operator()(std::u16string_view a, std::u16string_view b) const noexcept;
};
template <class Value>
using APMPNameTable = std::unordered_map<APMPString, Value, std::hash<APMPString>, APMPNameEqual>;
using APMPNameSet =
    std::unordered_set<std::u16string_view, std::hash<std::u16string_view>, APMPNameEqual>;

class APMPRuntimeValue;
class APMPCode;
struct APMPEvaluated;
// Where a compiled code is kept for whoever shares it.
using APMPCodeCell = std::shared_ptr<const APMPCode>;
class APMPScope;
using APMPValueRef = std::shared_ptr<APMPRuntimeValue>;
using APMPValueList = std::vector<APMPValueRef>;
using APMPScopeRef = std::shared_ptr<APMPScope>;

// Containers that can take part in reference cycles; the run context drops
// their references when its runtime goes away.
class APMPMarker;
class APMPRunContext;
class APMPReleasable {
  public:
    APMPReleasable() = default;
    APMPReleasable(const APMPReleasable&) = delete;
    APMPReleasable& operator=(const APMPReleasable&) = delete;
    // Leaves the list of the context that tracks it.
    virtual ~APMPReleasable();
    virtual void releaseReferences() = 0;
    // Hands every value and scope this container holds to the marker.
    virtual void markReferences(APMPMarker& marker) const = 0;

  private:
    friend class APMPMarker;
    friend class APMPRunContext;
    // The marking that reached this container last.
    mutable std::uint64_t markedBy_ = 0;
    // The context whose list holds it, and where.
    APMPRunContext* tracker_ = nullptr;
    std::size_t trackedAt_ = 0;
};

// Finds the containers reachable from a set of roots. A mark is a number
// in the container rather than an entry in a set: marking a large heap
// after every event costs a visit per container and nothing more.
class APMPMarker {
  public:
    APMPMarker();
    void markValue(const APMPValueRef& value);
    void markScope(const APMPScope* scope);
    // Marks everything reachable from what was handed in so far.
    void drain();
    bool isMarked(const APMPReleasable* container) const {
        return container->markedBy_ == marking_;
    }
    // The containers marked so far.
    std::size_t count() const { return count_; }

  private:
    void push(const APMPReleasable* container);
    std::uint64_t marking_;
    std::size_t count_ = 0;
    std::vector<const APMPReleasable*> pending_;
};

class APMPRegexCache;

// Per-runtime bookkeeping shared by a root scope and all its descendants:
// the budget of the running program, the evaluation depth and the
// containers to release at the end. Programs cannot reach it.
//
// The budget: every evaluation counts one instruction, and work whose cost
// grows with the size of what it handles (searching, sorting, splitting,
// joining, regular expressions) is charged by that size on top; the whole
// is bounded by kInstructionLimit per reset. At checkpoints the processor
// time the program used since the reset is checked against its time limit,
// and a program whose memory passed the bound is stopped.
class APMPRunContext {
  public:
    static constexpr std::int64_t kInstructionLimit = 1000000;
    // Levels of evaluation, calls included: a thousand calls of a function
    // of a few levels each fit. The stack of the running thread bounds them
    // too (APMPStackHasRoom), and each call's scope counts against memory.
    static constexpr int kDepthLimit = 5000;
    // Levels of nesting in data and in a program's entities as converted,
    // compared or turned into plain objects.
    static constexpr int kNestingLimit = 300;
    static constexpr std::size_t kMaxElements = std::size_t{1} << 22;
    static constexpr std::size_t kMaxStringLength = std::size_t{1} << 24;
    static constexpr std::int64_t kMaxLiveBytes = std::int64_t{256} << 20;
    // Processor time a program may use per reset (one event's editing).
    static const std::int64_t kTimeLimitNanoseconds;

    APMPRunContext() = default;
    // Containers point back at the context that lists them.
    APMPRunContext(const APMPRunContext&) = delete;
    APMPRunContext& operator=(const APMPRunContext&) = delete;
    ~APMPRunContext();
    std::int64_t instructionCount = 0;
    // Evaluations count without further checks below this count.
    std::int64_t checkpoint = 0;
    int depth = 0;
    // Calls of a program's functions made from the machine's runs of fast
    // steps, under way.
    int callsFromRuns = 0;

    // Counts one evaluation against the budget; false once it is spent, its
    // time is up or its memory ran out.
    bool countEvaluation(APMPErrorSlot& error) {
        if (instructionCount >= checkpoint && !passCheckpoint(error)) return false;
        ++instructionCount;
        return true;
    }
    // Starts a fresh budget: no instructions, no work, the clock not started.
    void resetBudget();
    // The checks of a checkpoint; false with the error once the program
    // must stop. Moves the checkpoint on otherwise.
    bool passCheckpoint(APMPErrorSlot& error);
    // Charges `units` of work, each worth one evaluation.
    bool chargeWork(std::int64_t units, APMPErrorSlot& error);
    // Ends the program at its next step with `code` (memory ran out).
    void stopWith(int code);
    // Charges work without stopping the program here. Work brings the next
    // look at the clock nearer as evaluations do.
    void addWork(std::int64_t units) {
        work_ = std::min(work_ + units, kInstructionLimit);
        checkpoint = std::min(checkpoint - units, remaining());
    }
    std::int64_t timeLimitNanoseconds = kTimeLimitNanoseconds;
    // The clocks of the time limit, in nanoseconds: the calling thread's
    // processor time, and a wall clock, which a thread's processor time
    // never outruns. Reading the first is a system call; the wall clock is
    // read at every checkpoint, the processor time only where the wall
    // clock leaves room for the limit to have passed. Tests replace them.
    std::int64_t (*processorClock)() = processorTime;
    std::int64_t (*wallClock)() = wallTime;
    // Levels of evaluation a program may nest.
    int depthLimit = kDepthLimit;

    // Lists a container made under this context until it goes away or is
    // released; no strong reference is made to give it.
    template <class Container>
    void track(const std::shared_ptr<Container>& container) {
        add(std::weak_ptr<APMPReleasable>(container), *container);
    }
    void releaseAll();
    // Empties every container made under this context that the marker did
    // not reach, breaking the cycles among them. The marking, begun at
    // `markingStart` (processor time), and this release are charged to the
    // next budget, in steps by the containers marked and in processor time
    // on its clock: a program that keeps a large heap pays for having it
    // looked at after every event.
    void releaseUnmarked(const APMPMarker& marker, std::int64_t markingStart);
    // The processor time of the calling thread, in nanoseconds.
    static std::int64_t processorTime();
    // A monotonic wall clock, in nanoseconds.
    static std::int64_t wallTime();

    // The regular expressions this runtime compiled last, made on first use.
    APMPRegexCache& regexCache();

    // The context of the evaluation running on this thread, or null.
    static APMPRunContext* current() { return current_; }
    static void setCurrent(APMPRunContext* context) { current_ = context; }

    // The argument list of the evaluation at the current depth, empty and
    // reused: evaluated arguments live only while their handler or function
    // runs, and a deeper evaluation has a list of its own.
    APMPValueList& argumentBuffer() {
        auto level = static_cast<std::size_t>(depth);
        while (argumentBuffers_.size() <= level)
            argumentBuffers_.push_back(std::make_unique<APMPValueList>());
        APMPValueList& buffer = *argumentBuffers_[level];
        buffer.clear();
        return buffer;
    }

  private:
    std::int64_t remaining() const { return kInstructionLimit - work_; }
    std::int64_t work_ = 0;
    // Work and processor time spent between budgets, charged to the next.
    std::int64_t carriedWork_ = 0;
    std::int64_t carriedTime_ = 0;
    // Whether the processor time used since the budget began may have
    // passed the limit, reading the processor time only then.
    bool timeIsUp();
    std::int64_t clockCredit_ = 0;
    // Off until the budget's first checkpoint; then on the wall clock alone
    // until the processor time is first read.
    enum class Clock : std::uint8_t { Off, Wall, Processor } clock_ = Clock::Off;
    // The wall clock at the last reading of the processor time (at the
    // first checkpoint, before any), with the processor time used by then,
    // or at most used.
    std::int64_t wallAt_ = 0;
    std::int64_t usedAt_ = 0;
    // The processor time taken as the budget's start: its first reading
    // less the most the budget may have used before it.
    std::int64_t processorStart_ = 0;
    int stopCode_ = 0;
    // The containers made under this context that are alive and not
    // released yet: each leaves it as it goes away, so that what it held
    // is freed, and no longer counted against the memory bound, at once.
    struct Tracked {
        std::weak_ptr<APMPReleasable> reference;
        APMPReleasable* container;
    };
    std::vector<Tracked> tracked_;
    friend class APMPReleasable;
    void add(std::weak_ptr<APMPReleasable> reference, APMPReleasable& container);
    void remove(APMPReleasable& container);
    // Takes every container off the list, `keep` those it holds on to.
    template <class Keep>
    void untrackAll(Keep keep);
    std::unique_ptr<APMPRegexCache> regexCache_;
    // Held apart: adding a list never moves one an outer level is filling.
    std::vector<std::unique_ptr<APMPValueList>> argumentBuffers_;
    static inline thread_local APMPRunContext* current_ = nullptr;
};

// The lowest address the calling thread's stack may reach with the margin
// kept, 0 until the thread first asks.
extern constinit thread_local std::uintptr_t tAPMPStackFloor;
std::uintptr_t APMPFindStackFloor();
// Whether the calling thread's stack has room for another level of
// evaluation: a margin is kept below it for the host's own calls, so that a
// deep program ends with kAPMPErrorDepthLimit on any thread, however small
// its stack. Every call asks, so the floor is read in line.
inline bool APMPStackHasRoom() {
    std::uintptr_t floor = tAPMPStackFloor;
    if (floor == 0) floor = APMPFindStackFloor();
    return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) > floor;
}

// Charges work to the program running on this thread; true when none runs.
bool APMPChargeWork(std::int64_t units, APMPErrorSlot& error);
// Charges work already done: a program past its budget stops at its next
// step.
void APMPAddWork(std::int64_t units);
// False with the error once the program running on this thread must stop:
// for host loops that charged their work as they went.
bool APMPWithinBudget(APMPErrorSlot& error);
// The work of copying or scanning `codeUnits` characters at once.
inline std::int64_t APMPWorkOfSize(std::size_t codeUnits) {
    return static_cast<std::int64_t>(codeUnits / 128);
}
// The work of converting `codeUnits` characters to another encoding.
inline std::int64_t APMPWorkOfConversion(std::size_t codeUnits) {
    return static_cast<std::int64_t>(codeUnits / 8);
}
// The work of copying or moving `count` elements at once: each copy
// changes the count of the value it refers to.
inline std::int64_t APMPWorkOfElements(std::size_t count) {
    return static_cast<std::int64_t>(count / 2);
}

// The memory bound. Every byte a program makes the host hold is counted
// here, process-wide: the values, scopes and statements themselves, live
// strings and array slots, the names and entries of property tables, logged
// lines and events, and the buffers of a sort.
// Exact for the calling thread's changes; another thread's may lag by up
// to 64 KiB.
std::int64_t APMPLiveBytes();
// False with kAPMPErrorSizeLimit when `bytes` more would pass the bound.
bool APMPReserveBytes(std::int64_t bytes, APMPErrorSlot& error);
bool APMPCheckStringLength(std::size_t length, APMPErrorSlot& error);
// Counts bytes already allocated. Passing the bound stops the program
// running on this thread with kAPMPErrorSizeLimit at its next step.
void APMPAddBytes(std::int64_t bytes);
void APMPReleaseBytes(std::int64_t bytes);

// Blocks of the sizes programs make and drop by the thousand (values,
// scopes, the lists of a table's names) are kept per size on the releasing
// thread for the next one: the heap's slow paths, which a program holding
// thousands of records at once reaches, cost more than making the value.
// Under AddressSanitizer none is kept, so that every use after release is
// caught.
void* APMPTakeBlock(std::size_t bytes);
void APMPKeepBlock(void* block, std::size_t bytes);
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAPMPKeepsReleasedBlocks = false;
#elif defined(__has_feature)
inline constexpr bool kAPMPKeepsReleasedBlocks = !__has_feature(address_sanitizer);
#else
inline constexpr bool kAPMPKeepsReleasedBlocks = true;
#endif

template <class T>
struct APMPBlockAllocator {
    using value_type = T;
    APMPBlockAllocator() = default;
    template <class U>
    explicit APMPBlockAllocator(const APMPBlockAllocator<U>&) {}
    T* allocate(std::size_t count) {
        return static_cast<T*>(APMPTakeBlock(count * sizeof(T)));
    }
    void deallocate(T* block, std::size_t count) { APMPKeepBlock(block, count * sizeof(T)); }
    template <class U>
    bool operator==(const APMPBlockAllocator<U>&) const {
        return true;
    }
};

// The allocator of every object a program makes: values, scopes and
// statements. Their bytes, with the shared count beside them and the heap's
// own header, count against the memory bound for as long as they live.
inline constexpr std::int64_t kAPMPAllocationOverhead = 16;
template <class T>
struct APMPCountingAllocator : APMPBlockAllocator<T> {
    APMPCountingAllocator() = default;
    template <class U>
    explicit APMPCountingAllocator(const APMPCountingAllocator<U>&) {}
    static std::int64_t bytesOf(std::size_t count) {
        return static_cast<std::int64_t>(count * sizeof(T)) + kAPMPAllocationOverhead;
    }
    T* allocate(std::size_t count) {
        T* block = APMPBlockAllocator<T>::allocate(count);
        APMPAddBytes(bytesOf(count));
        return block;
    }
    void deallocate(T* block, std::size_t count) {
        APMPReleaseBytes(bytesOf(count));
        APMPBlockAllocator<T>::deallocate(block, count);
    }
    template <class U>
    struct rebind {
        using other = APMPCountingAllocator<U>;
    };
    template <class U>
    bool operator==(const APMPCountingAllocator<U>&) const {
        return true;
    }
};

template <class T, class... Arguments>
std::shared_ptr<T> APMPMakeCounted(Arguments&&... arguments) {
    return std::allocate_shared<T>(APMPCountingAllocator<T>(),
                                   std::forward<Arguments>(arguments)...);
}

// Bytes counted for as long as their holder lives.
class APMPHeldBytes {
  public:
    APMPHeldBytes() = default;
    ~APMPHeldBytes() {
        if (bytes_) APMPReleaseBytes(bytes_);
    }
    APMPHeldBytes(const APMPHeldBytes&) = delete;
    APMPHeldBytes& operator=(const APMPHeldBytes&) = delete;
    // Checked first: false with kAPMPErrorSizeLimit, nothing counted.
    bool charge(std::int64_t bytes, APMPErrorSlot& error) {
        if (!APMPReserveBytes(bytes, error)) return false;
        add(bytes);
        return true;
    }
    void add(std::int64_t bytes) {
        bytes_ += bytes;
        APMPAddBytes(bytes);
    }
    void release(std::int64_t bytes) {
        bytes_ -= bytes;
        APMPReleaseBytes(bytes);
    }
    std::int64_t bytes() const { return bytes_; }

  private:
    std::int64_t bytes_ = 0;
};

// A list of values the host builds for a program (split pieces, the keys
// and items a loop visits): room for values is checked and counted, in
// memory and in work, before they are made.
class APMPListBuilder {
  public:
    // The bytes one value a list makes holds besides its text: the object
    // with its shared count, and its slot in the list.
    static constexpr std::int64_t kValueBytes = 112;
    // False with the error when `count` more values of `bytesEach` would
    // pass the element bound, the memory bound or the budget.
    bool reserve(std::size_t count, std::int64_t bytesEach, APMPErrorSlot& error);
    void add(APMPValueRef value) { values.push_back(std::move(value)); }
    APMPValueList values;

  private:
    APMPHeldBytes held_;
};

// The keys a for-in loop visits and the items a for-of loop visits, built
// within the bounds; false with the error otherwise (kAPMPErrorNotIterable
// for items of a value that has none).
bool APMPLoopKeys(const APMPValueRef& collection, APMPListBuilder& keys, APMPErrorSlot& error);
bool APMPLoopItems(const APMPValueRef& collection, APMPListBuilder& items, APMPErrorSlot& error);

// Drops references without recursing with the depth of the data: a
// container going away hands what it holds to a work list of its thread,
// which the outermost release empties.
void APMPReleaseLater(std::shared_ptr<const void> reference);
void APMPFinishReleases();

enum class APMPKind : std::uint8_t {
    Base,
    Number,
    String,
    Boolean,
    Null,
    Undefined,
    Array,
    Map,
    Function,
    Control,
    Statement
};

// Only arrays and functions hand out references to themselves: every
// number and text is spared the weak reference to itself, and the two
// atomic operations it costs to make and drop one.
class APMPRuntimeValue {
  public:
    APMPRuntimeValue() = default;
    virtual ~APMPRuntimeValue() = default;
    APMPRuntimeValue(const APMPRuntimeValue&) = delete;
    APMPRuntimeValue& operator=(const APMPRuntimeValue&) = delete;

    APMPKind kind() const { return kind_; }
    virtual APMPString stringValueOrError(APMPErrorSlot& error) const;
    virtual double doubleValueOrError(APMPErrorSlot& error) const;
    virtual bool booleanValueOrError(APMPErrorSlot& error) const;
    // A method call; `arguments` are unevaluated argument statements.
    virtual APMPValueRef applyWithName(const APMPString& name, const APMPValueList& arguments,
                                       const APMPScopeRef& scope, APMPErrorSlot& error);
    virtual bool isEqualToRuntimeValue(const APMPRuntimeValue& other) const;

  protected:
    explicit APMPRuntimeValue(APMPKind kind) : kind_(kind) {}

  private:
    APMPKind kind_ = APMPKind::Base;
};

// The overrides of a kind of value: its conversions and its equality, and
// for one with methods, its method calls.
#define APMP_VALUE_CONVERSIONS                                          \
    APMPString stringValueOrError(APMPErrorSlot& error) const override; \
    double doubleValueOrError(APMPErrorSlot& error) const override;     \
    bool booleanValueOrError(APMPErrorSlot& error) const override;      \
    bool isEqualToRuntimeValue(const APMPRuntimeValue& other) const override
#define APMP_VALUE_CONVERSIONS_AND_METHODS                                             \
    APMP_VALUE_CONVERSIONS;                                                            \
    APMPValueRef applyWithName(const APMPString& name, const APMPValueList& arguments, \
                               const APMPScopeRef& scope, APMPErrorSlot& error) override

class APMPNumberValue final : public APMPRuntimeValue {
  public:
    // Every NaN is the one NaN: a host or a server may send any of them,
    // and a loop on numbers holds undefined as one no operation makes.
    explicit APMPNumberValue(double value)
        : APMPRuntimeValue(APMPKind::Number),
          value(std::isnan(value) ? std::numeric_limits<double>::quiet_NaN() : value) {}
    // Small whole numbers are shared: loops, indices and lengths make them
    // all the time.
    static APMPValueRef make(double value) {
        // Negative zero keeps its own value.
        if (value >= 0 && value < kShared && !std::signbit(value)) {
            auto index = static_cast<int>(value);
            if (index == value) {
                APMPNumberValue* number = shared_[index].load(std::memory_order_acquire);
                return APMPValueRef(APMPValueRef(), number ? number : makeShared(index));
            }
        }
        return makeOwned(value);
    }
    // One of its own, which nothing else holds yet.
    static APMPValueRef makeOwned(double value);
    APMP_VALUE_CONVERSIONS;
    // Rewritten in place only by an assignment whose variable holds the sole
    // reference, where nobody can tell the difference.
    double value;

  private:
    // Each is made on its first use and kept for as long as the process
    // lives, at most a few megabytes for them all: its references are not
    // counted, so nothing takes it for one only it holds.
    static constexpr int kShared = 1 << 16;
    static std::atomic<APMPNumberValue*> shared_[kShared];
    static APMPNumberValue* makeShared(int index);
};

class APMPStringValue final : public APMPRuntimeValue {
  public:
    explicit APMPStringValue(APMPString value);
    ~APMPStringValue() override;
    static APMPValueRef make(APMPString value);
    // A text every runtime shares for as long as the process lives: no
    // program's bytes, never changed in place.
    static APMPValueRef makeShared(APMPString value);
    static APMPValueRef make(std::string_view utf8) { return make(APMPUTF16(utf8)); }
    APMP_VALUE_CONVERSIONS_AND_METHODS;
    // Appends in place, for an assignment whose variable holds the sole
    // reference; the caller has checked the length bounds.
    void appendInPlace(const APMPString& text);
    APMPString value;

  private:
    // The empty text and the texts of one of the first 256 characters,
    // which scanning a text makes all the time, are each made once and
    // shared as small numbers are: their references are not counted, so
    // nothing takes one for a text only it holds.
    static constexpr std::size_t kSharedUnits = 256;
    static std::atomic<APMPStringValue*> shared_[kSharedUnits + 1];
    static APMPStringValue* makeShared(std::size_t index, APMPString value);
};

class APMPBooleanValue final : public APMPRuntimeValue {
  public:
    explicit APMPBooleanValue(bool value) : APMPRuntimeValue(APMPKind::Boolean), value(value) {}
    static const APMPValueRef& booleanValueWithBool(bool value);
    APMP_VALUE_CONVERSIONS;
    const bool value;
};

// Null and undefined: one shared instance each, false, equal only to
// their own kind, and without methods. They differ in their text and their
// number only.
template <APMPKind K>
class APMPAbsentValue final : public APMPRuntimeValue {
  public:
    APMPAbsentValue() : APMPRuntimeValue(K) {}
    APMP_VALUE_CONVERSIONS_AND_METHODS;
};
using APMPNullValue = APMPAbsentValue<APMPKind::Null>;
using APMPUndefinedValue = APMPAbsentValue<APMPKind::Undefined>;
extern template class APMPAbsentValue<APMPKind::Null>;
extern template class APMPAbsentValue<APMPKind::Undefined>;

namespace apmp_detail {
// A value every runtime and thread shares for as long as the process
// lives. Its references are not counted, so that copying and dropping one
// costs no atomic operation; with no count to read, nothing ever takes it
// for a value only it holds and changes it in place.
template <class Value, class... Arguments>
APMPValueRef shareForever(Arguments... arguments) {
    return APMPValueRef(APMPValueRef(), new Value(arguments...));
}
}  // namespace apmp_detail

// The shared values are read inline, with no call and no check that they
// were made: they are made as the process starts, before the variables of
// any file that includes this one, which is every file that reads them.
namespace apmp_detail {
inline const APMPValueRef gUndefined = shareForever<APMPUndefinedValue>();
inline const APMPValueRef gNull = shareForever<APMPNullValue>();
inline const APMPValueRef gTrue = shareForever<APMPBooleanValue>(true);
inline const APMPValueRef gFalse = shareForever<APMPBooleanValue>(false);
}  // namespace apmp_detail

inline const APMPValueRef& APMPBooleanValue::booleanValueWithBool(bool value) {
    return value ? apmp_detail::gTrue : apmp_detail::gFalse;
}

inline const APMPValueRef& APMPUndefined() {
    return apmp_detail::gUndefined;
}
inline const APMPValueRef& APMPNull() {
    return apmp_detail::gNull;
}
inline const APMPValueRef& APMPBool(bool value) {
    return APMPBooleanValue::booleanValueWithBool(value);
}

// The entries of a table that lists its names: the first few in room its
// owner gives, most often in the table's own object, so that reading one
// touches no block apart from it; past those, in a block of their own.
// Entries stay put until one is added past the room there is, or one
// before them goes.
template <class Entry>
class APMPShortList {
  public:
    APMPShortList(Entry* room, std::size_t roomSize)
        : data_(room),
          room_(room),
          roomSize_(static_cast<std::uint32_t>(roomSize)),
          capacity_(roomSize_) {}
    APMPShortList(const APMPShortList&) = delete;
    APMPShortList& operator=(const APMPShortList&) = delete;
    ~APMPShortList() { drop(); }
    Entry* begin() { return data_; }
    Entry* end() { return data_ + size_; }
    const Entry* begin() const { return data_; }
    const Entry* end() const { return data_ + size_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void reserve(std::size_t count) {
        if (count > capacity_) moveTo(count);
    }
    template <class... Arguments>
    Entry& emplace_back(Arguments&&... arguments) {
        if (size_ == capacity_) moveTo(capacity_ < 4 ? 4 : capacity_ * 2);
        Entry* entry = new (data_ + size_) Entry(std::forward<Arguments>(arguments)...);
        ++size_;
        return *entry;
    }
    void erase(Entry* at) {
        for (Entry* next = at + 1; next != end(); ++at, ++next) *at = std::move(*next);
        at->~Entry();
        --size_;
    }
    void clear() {
        for (Entry& entry : *this) entry.~Entry();
        size_ = 0;
    }
    // Ends the entries and gives their block back.
    void drop() {
        clear();
        if (data_ != room_) APMPBlockAllocator<Entry>().deallocate(data_, capacity_);
        data_ = room_;
        capacity_ = roomSize_;
    }

  private:
    void moveTo(std::size_t capacity) {
        Entry* moved = APMPBlockAllocator<Entry>().allocate(capacity);
        for (std::uint32_t i = 0; i < size_; ++i) {
            new (moved + i) Entry(std::move(data_[i]));
            data_[i].~Entry();
        }
        if (data_ != room_) APMPBlockAllocator<Entry>().deallocate(data_, capacity_);
        data_ = moved;
        capacity_ = static_cast<std::uint32_t>(capacity);
    }
    Entry* data_;
    Entry* const room_;
    const std::uint32_t roomSize_;
    std::uint32_t size_ = 0;
    std::uint32_t capacity_;
};

// Named properties of maps, arrays and functions, and the variables of a
// scope. A frozen table or an immutable name ignores writes silently.
class APMPPropertyMap {
  public:
    struct Slot {
        APMPValueRef value;
        bool immutable = false;
    };
    using Entry = std::pair<APMPString, Slot>;
    APMPPropertyMap() : list_(nullptr, 0) {}
    APMPPropertyMap(const APMPPropertyMap&) = delete;
    APMPPropertyMap& operator=(const APMPPropertyMap&) = delete;
    ~APMPPropertyMap();
    // Hands the values to the release work list (see APMPReleaseLater).
    void releaseValuesLater();
    // The entry for a name, or null. Entries stay put while the names the
    // table holds do not change.
    Slot* findSlot(const APMPString& name) { return const_cast<Slot*>(lookup(name)); }
    // For the contents of a scope: counts every change to which names the
    // table holds, and whether they can be written, in the shared scope
    // layout epoch.
    void tracksScopeLayout();
    bool hasName(const APMPString& name) const { return lookup(name) != nullptr; }
    const APMPValueRef* find(const APMPString& name) const {
        const Slot* slot = lookup(name);
        return slot ? &slot->value : nullptr;
    }
    APMPValueRef valueForName(const APMPString& name) const;
    void setValue(const APMPValueRef& value, const APMPString& name);
    void setImmutableValue(const APMPValueRef& value, const APMPString& name);
    void removeValueForName(const APMPString& name);
    // Writes an existing name as setValue would; false when the name is absent.
    bool assignIfPresent(const APMPValueRef& value, const APMPString& name);
    void makeImmutable() {
        immutable_ = true;
        layoutChanged();
    }
    bool isImmutable() const { return immutable_; }
    std::vector<APMPString> allNames() const;
    template <class Visit>
    void forEachName(Visit visit) const {
        for (const auto& [name, slot] : list_) visit(name);
        if (contents_)
            for (const auto& [name, slot] : *contents_) visit(name);
    }
    template <class Visit>
    void forEachValue(Visit visit) const {
        for (const auto& [name, slot] : list_) visit(slot.value);
        if (contents_)
            for (const auto& [name, slot] : *contents_) visit(slot.value);
    }
    template <class Visit>
    void forEachSlot(Visit visit) {
        for (auto& [name, slot] : list_) visit(slot);
        if (contents_)
            for (auto& [name, slot] : *contents_) visit(slot);
    }
    std::size_t count() const { return list_.size() + (contents_ ? contents_->size() : 0); }
    void clear() {
        list_.clear();
        listed_ = true;
        contents_.reset();
        held_.release(held_.bytes());
        layoutChanged();
    }

    // The bytes counted for an entry besides a long name: the table node
    // with its bucket.
    static constexpr std::int64_t kEntryBytes = 96;

    // Room for `count` names made next, when the table lists its names.
    void reserve(std::size_t count);

  protected:
    // A table whose first `roomSize` entries go in `room`, which outlives them.
    APMPPropertyMap(Entry* room, std::size_t roomSize) : list_(room, roomSize) {}
    // Ends the entries before the room they are in goes.
    void dropEntries() { list_.drop(); }

  private:
    // The bytes an entry for `name` holds: the node and the copied name.
    static std::int64_t entryBytes(const APMPString& name);
    // A short name in a listed table is compared in line: records read by
    // literal keys look up a few short names all the time.
    const Slot* lookup(const APMPString& name) const;
    const Slot* lookupCharged(const APMPString& name) const;
    // The entry for a name, made when absent (`made` tells).
    Slot& entry(const APMPString& name, bool& made);
    void layoutChanged() const;
    // A table keeps its first few short names in a plain list, searched
    // without hashing the name: most scopes and maps hold only a few, and a
    // call makes and drops a scope each time.
    APMPShortList<Entry> list_;
    // The names once there are too many to list, made then: most tables
    // never need one, and an empty one would make each of them larger.
    std::unique_ptr<APMPNameTable<Slot>> contents_;
    APMPHeldBytes held_;
    bool immutable_ = false;
    bool scopeLayout_ = false;
    bool listed_ = true;
};

// A table that holds its first few names in its own object: records and
// scopes, which mostly hold a few and are read all the time. Arrays and
// functions, whose tables are mostly empty, hold none.
inline constexpr std::size_t kAPMPRecordRoom = 2;
template <std::size_t kNames>
class APMPRoomyPropertyMap : public APMPPropertyMap {
  public:
    APMPRoomyPropertyMap() : APMPPropertyMap(room_, kNames) {}
    ~APMPRoomyPropertyMap() { dropEntries(); }

  private:
    union {
        Entry room_[kNames];
    };
};

// Changes whenever any scope gains, loses or freezes a name, or goes away:
// a name resolved to a scope entry stays valid while it is unchanged.
extern std::atomic<std::uint64_t> gAPMPScopeLayoutEpoch;
inline std::uint64_t APMPScopeLayoutEpoch() {
    return gAPMPScopeLayoutEpoch.load(std::memory_order_relaxed);
}

class APMPMapValue : public APMPRuntimeValue, public APMPReleasable {
  public:
    APMPMapValue() : APMPRuntimeValue(APMPKind::Map) {}
    ~APMPMapValue() override;
    static std::shared_ptr<APMPMapValue> make();
    APMP_VALUE_CONVERSIONS_AND_METHODS;
    void releaseReferences() override { propertyMap.clear(); }
    void markReferences(APMPMarker& marker) const override;

    bool hasProperty(const APMPString& name) const { return propertyMap.hasName(name); }
    APMPValueRef valueForProperty(const APMPString& name) const {
        return propertyMap.valueForName(name);
    }
    void setValue(const APMPValueRef& value, const APMPString& name) {
        propertyMap.setValue(value, name);
    }
    void removeValueForProperty(const APMPString& name) { propertyMap.removeValueForName(name); }
    std::vector<APMPString> allPropertyNames() const { return propertyMap.allNames(); }

    APMPRoomyPropertyMap<kAPMPRecordRoom> propertyMap;
};

// The elements of an array: a vector whose first element goes in amortised
// constant time, so that a queue that shifts costs what one that pops does.
// The room of the elements gone from the front is given back once they
// outnumber those kept.
//
// A number may be held unboxed: its slot is then empty and the number is in
// a second vector, kept as long as the first while any number is held so.
// Whoever is handed the element as a value gets it boxed, once.
//
// The numbers take their room from the blocks the runtime keeps, as a
// table's names do: a program that writes numbers into small arrays, such
// as the rows of a matrix, then does not reach the heap for them. The
// slots keep the heap's: a list the runtime built is taken over as it is,
// never copied, whatever its length.
class APMPElementList {
  public:
    APMPElementList() = default;
    APMPElementList& operator=(APMPValueList values) {
        slots_ = std::move(values);
        dropNumbers();
        head_ = 0;
        return *this;
    }
    std::size_t size() const { return slots_.size() - head_; }
    bool empty() const { return size() == 0; }
    APMPValueRef& operator[](std::size_t i) { return boxed(head_ + i); }
    const APMPValueRef& operator[](std::size_t i) const { return boxed(head_ + i); }
    APMPValueRef* begin() { return boxAll() + head_; }
    APMPValueRef* end() { return boxAll() + slots_.size(); }
    const APMPValueRef* begin() const { return boxAll() + head_; }
    const APMPValueRef* end() const { return boxAll() + slots_.size(); }
    APMPValueRef& front() { return boxed(head_); }
    APMPValueRef& back() { return boxed(slots_.size() - 1); }
    void push_back(APMPValueRef value) {
        slots_.push_back(std::move(value));
        if (!numbers_.empty()) numbers_.push_back(0);
    }
    void pop_back() {
        slots_.pop_back();
        if (!numbers_.empty()) numbers_.pop_back();
        if (empty()) {
            // A list that empties and fills again, as a stack does, keeps
            // the room of both.
            slots_.clear();
            numbers_.clear();
            head_ = 0;
        }
    }
    void popFront() {
        slots_[head_].reset();
        if (++head_ == slots_.size()) {
            clear();
        } else if (head_ >= kCompactAfter && head_ * 2 >= slots_.size()) {
            slots_.erase(slots_.begin(), slots_.begin() + static_cast<std::ptrdiff_t>(head_));
            if (!numbers_.empty())
                numbers_.erase(numbers_.begin(),
                               numbers_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
    }
    void clear() {
        slots_.clear();
        dropNumbers();
        head_ = 0;
    }
    // Fewer elements only.
    void shrink(std::size_t count) {
        slots_.resize(head_ + count);
        if (!numbers_.empty()) numbers_.resize(slots_.size());
    }
    void resize(std::size_t count, const APMPValueRef& value) {
        slots_.resize(head_ + count, value);
        if (!numbers_.empty()) numbers_.resize(slots_.size());
    }
    template <class Iterator>
    void insert(APMPValueRef* at, Iterator first, Iterator last) {
        boxAll();
        slots_.insert(slots_.begin() + (at - slots_.data()), first, last);
    }
    void erase(APMPValueRef* first, APMPValueRef* last) {
        boxAll();
        slots_.erase(slots_.begin() + (first - slots_.data()),
                     slots_.begin() + (last - slots_.data()));
    }
    APMPValueList toList() const { return APMPValueList(begin(), end()); }

    // Replaces element i, unboxed or not.
    void assign(std::size_t i, APMPValueRef value) { slots_[head_ + i] = std::move(value); }
    // Whether element i is this very value (never so for an unboxed number).
    bool holds(std::size_t i, const APMPValueRef& value) const {
        return slots_[head_ + i] == value;
    }
    // Element i as the value it is held as; null for a number held unboxed.
    __attribute__((always_inline)) const APMPValueRef* heldAt(std::size_t i) const {
        const APMPValueRef& slot = slots_[head_ + i];
        return slot ? &slot : nullptr;
    }
    // The number element i holds, boxed or not; false for any other value.
    __attribute__((always_inline)) bool numberAt(std::size_t i, double& number) const {
        const APMPValueRef& slot = slots_[head_ + i];
        if (!slot) {
            number = numbers_[head_ + i];
            return true;
        }
        if (slot->kind() != APMPKind::Number) return false;
        number = static_cast<const APMPNumberValue&>(*slot).value;
        return true;
    }
    void setNumber(std::size_t i, double number) {
        holdNumbers();
        slots_[head_ + i].reset();
        numbers_[head_ + i] = number;
    }
    void reserve(std::size_t count) { slots_.reserve(head_ + count); }
    void pushNumber(double number) {
        holdNumbers();
        slots_.emplace_back();
        numbers_.push_back(number);
    }
    // Hands each element held as a value to `visit`, leaving numbers unboxed.
    template <class Visit>
    void forEachValue(Visit visit) {
        for (std::size_t i = head_; i < slots_.size(); ++i)
            if (slots_[i]) visit(slots_[i]);
    }
    template <class Visit>
    void forEachValue(Visit visit) const {
        for (std::size_t i = head_; i < slots_.size(); ++i)
            if (slots_[i]) visit(slots_[i]);
    }

  private:
    APMPValueRef& boxed(std::size_t at) const {
        APMPValueRef& slot = slots_[at];
        if (!slot && !numbers_.empty()) slot = APMPNumberValue::make(numbers_[at]);
        return slot;
    }
    APMPValueRef* boxAll() const {
        if (!numbers_.empty()) {
            for (std::size_t i = head_; i < slots_.size(); ++i)
                if (!slots_[i]) slots_[i] = APMPNumberValue::make(numbers_[i]);
            dropNumbers();
        }
        return slots_.data();
    }
    void holdNumbers() {
        if (numbers_.size() != slots_.size()) numbers_.resize(slots_.size());
    }
    void dropNumbers() const { Numbers().swap(numbers_); }

    static constexpr std::size_t kCompactAfter = 64;
    using Numbers = std::vector<double, APMPBlockAllocator<double>>;
    // Mutable: handing out an element boxes it, which changes no value.
    mutable APMPValueList slots_;
    mutable Numbers numbers_;
    std::size_t head_ = 0;
};

class APMPArrayValue final : public APMPRuntimeValue,
                             public APMPReleasable,
                             public std::enable_shared_from_this<APMPArrayValue> {
  public:
    APMPArrayValue() : APMPRuntimeValue(APMPKind::Array) {}
    ~APMPArrayValue() override;
    // Null with kAPMPErrorSizeLimit when the elements pass the bounds.
    static std::shared_ptr<APMPArrayValue> make(APMPValueList elements, APMPErrorSlot& error);
    static std::shared_ptr<APMPArrayValue> make();
    // An array literal's: its arguments in order, each statement among them
    // taken from `computed` in turn (moved from). Null with
    // kAPMPErrorSizeLimit as make's.
    static std::shared_ptr<APMPArrayValue> makeLiteral(const APMPValueList& arguments,
                                                       APMPEvaluated* computed,
                                                       APMPErrorSlot& error);
    // What an element counts against the memory bound: its slot, and the
    // room its number takes when the array holds it unboxed.
    static constexpr std::int64_t kElementBytes = sizeof(APMPValueRef) + sizeof(double);
    static const APMPValueRef& emptyValue() { return hole_; }  // the hole

    APMP_VALUE_CONVERSIONS_AND_METHODS;
    void releaseReferences() override;
    void markReferences(APMPMarker& marker) const override;

    std::size_t count() const { return elements_.size(); }
    const APMPElementList& elements() const { return elements_; }
    APMPValueList allElements() const;
    APMPString stringValueWithSeparator(const APMPString& separator, APMPErrorSlot& error) const;
    bool setLength(std::uint64_t length, APMPErrorSlot& error);
    // Null with kAPMPErrorSizeLimit when the copy passes the memory bound.
    std::shared_ptr<APMPArrayValue> subarrayWithRange(std::uint64_t start, std::uint64_t length,
                                                      APMPErrorSlot& error) const;
    APMPValueList spliceFrom(std::int64_t start, std::int64_t deleteCount,
                             const APMPValueList& values, APMPErrorSlot& error);
    void concat(const APMPValueRef& value, APMPErrorSlot& error);
    void reverse();
    APMPValueRef removeFirstElement();
    // Takes the last element into `last`, a number unboxed; undefined when
    // there is none.
    void removeLastInto(APMPEvaluated& last);
    std::size_t appendElements(const APMPValueList& values, APMPErrorSlot& error);
    // The same for values as the machine holds them, a number kept unboxed;
    // the values are moved from.
    std::size_t appendEvaluated(APMPEvaluated* values, std::size_t count, APMPErrorSlot& error);
    std::size_t prependElements(const APMPValueList& values, APMPErrorSlot& error);
    std::int64_t indexOfValue(const APMPValueRef& value, std::uint64_t fromIndex,
                              APMPErrorSlot& error) const;
    std::int64_t lastIndexOfValue(const APMPValueRef& value, std::uint64_t fromIndex,
                                  APMPErrorSlot& error) const;
    void sortUsingFunctionValue(const APMPValueRef& function, const APMPScopeRef& scope,
                                APMPErrorSlot& error);

    bool hasProperty(const APMPValueRef& property, APMPErrorSlot& error) const;
    APMPValueRef valueForProperty(const APMPValueRef& property, APMPErrorSlot& error) const;
    // The element a whole number from zero up reads: undefined past the end
    // and at a hole. Null for any other number, which names a property.
    const APMPValueRef* elementForIndex(double index) const {
        // Within the elements an index is a whole number the count bounds.
        if (index >= 0 && index < static_cast<double>(elements_.size())) {
            auto i = static_cast<std::size_t>(index);
            if (static_cast<double>(i) != index) return nullptr;
            const APMPValueRef& element = elements_[i];
            return element == emptyValue() ? &APMPUndefined() : &element;
        }
        return elementPastEnd(index);
    }
    void setValue(const APMPValueRef& value, const APMPValueRef& property, APMPErrorSlot& error);
    // The write of an element: `index` is a whole number, at least zero.
    void setElement(double index, APMPValueRef value, APMPErrorSlot& error);
    // Whether a number names an element: a whole number, at least zero.
    static bool indexes(double index) {
        // Every double from 2^53 on is whole; below it a cast tells, where
        // trunc would be a call.
        if (!(index >= 0)) return false;
        if (index < 9007199254740992.0)
            return static_cast<double>(static_cast<std::uint64_t>(index)) == index;
        return std::isfinite(index);
    }
    // The same for a number, which the array holds unboxed.
    void setNumberElement(double index, double number, APMPErrorSlot& error);
    // Writes element i, below the count, as setElement and
    // setNumberElement write it.
    void replaceElement(std::size_t i, APMPValueRef value) { elements_.assign(i, std::move(value)); }
    void replaceNumber(std::size_t i, double number) { elements_.setNumber(i, number); }
    // The number at a whole index below the count; false where another
    // value or none is.
    bool numberForIndex(double index, double& number) const {
        std::size_t i;
        return indexBelowCount(index, i) && elements_.numberAt(i, number);
    }
    // A read at a whole index below the count: the number where one is
    // held, boxed or not, with `element` null; else where the element is,
    // undefined at a hole. False for any other index.
    __attribute__((always_inline)) bool readBelowCount(double index, const APMPValueRef*& element,
                                                       double& number) const {
        std::size_t i;
        if (!indexBelowCount(index, i)) return false;
        element = nullptr;
        if (elements_.numberAt(i, number)) return true;
        const APMPValueRef& held = *elements_.heldAt(i);
        element = held == emptyValue() ? &APMPUndefined() : &held;
        return true;
    }
    // Where the array at a whole index below the count is held; null where
    // another value or none is.
    const APMPValueRef* arrayForIndex(double index) const {
        std::size_t i;
        if (!indexBelowCount(index, i)) return nullptr;
        const APMPValueRef* held = elements_.heldAt(i);
        return held && (*held)->kind() == APMPKind::Array ? held : nullptr;
    }
    void removeValueForProperty(const APMPValueRef& property, APMPErrorSlot& error);
    std::vector<APMPValueRef> allPropertyNames() const;
    // Element i, or null when i is not below the count.
    APMPValueRef elementAt(std::size_t i) const {
        return i < elements_.size() ? elements_[i] : nullptr;
    }

    APMPPropertyMap propertyMap;

  private:
    // Whether a number is a whole index below the count, which it gives.
    __attribute__((always_inline)) bool indexBelowCount(double index, std::size_t& i) const {
        if (!(index >= 0 && index < static_cast<double>(elements_.size()))) return false;
        i = static_cast<std::size_t>(index);
        return static_cast<double>(i) == index;
    }
    static const APMPValueRef* elementPastEnd(double index);
    template <class Put, class Append>
    void putElement(double index, Put put, Append append, APMPErrorSlot& error);
    static APMPValueRef makeHole();
    static const APMPValueRef hole_;
    bool reserve(std::size_t newCount, APMPErrorSlot& error);
    void account();
    APMPElementList elements_;
    std::int64_t accountedBytes_ = 0;
};
inline const APMPValueRef APMPArrayValue::hole_ = APMPArrayValue::makeHole();

// Where a name was last found, as seen from one scope; valid while the
// scope layout epoch is unchanged: `stamp` is the scope's at that epoch
// (APMPScope::stamp), so that one comparison tells both.
struct APMPNameCache {
    std::uint64_t stamp = 0;
    APMPPropertyMap::Slot* slot = nullptr;
};

// The scopes for loops, and blocks that declare names first, ran in last,
// kept for their next runs when nothing else holds them, each with the step
// where it starts: a few, those of nested loops too.
struct APMPKeptScopes {
    struct Entry {
        APMPScopeRef scope;
        std::uint32_t at = 0;
    };
    static constexpr std::size_t kMost = 4;
    std::array<Entry, kMost> entries;
    // Whether any was ever kept: most functions keep none.
    bool used = false;

    // The one kept for the step at `at`, or null.
    APMPScopeRef* find(std::uint32_t at) {
        for (Entry& entry : entries)
            if (entry.scope && entry.at == at) return &entry.scope;
        return nullptr;
    }
    // Keeps `scope` for the step at `at`, in place of another one's when
    // all are taken (one made in it going too, which it held).
    void keep(std::uint32_t at, APMPScopeRef&& scope);
    // How many of them hold `scope` as the one they were made in, besides
    // whoever else holds it: those that nothing else holds.
    long madeIn(const APMPScopeRef& scope) const;
    long heldIn(const APMPScopeRef& scope, std::size_t depth) const;
    // Drops those made neither in `root` nor in another one kept.
    void keepWithin(const APMPScopeRef& root);
    void clear() {
        for (Entry& entry : entries) entry.scope.reset();
        used = false;
    }
};

class APMPFunctionValue : public APMPRuntimeValue,
                          public APMPReleasable,
                          public std::enable_shared_from_this<APMPFunctionValue> {
  public:
    APMPFunctionValue(APMPString functionName, std::vector<APMPString> parameters,
                      APMPValueList statements, APMPScopeRef definingScope);
    ~APMPFunctionValue() override;
    static std::shared_ptr<APMPFunctionValue> make(APMPString functionName,
                                                   std::vector<APMPString> parameters,
                                                   APMPValueList statements,
                                                   APMPScopeRef definingScope);
    APMP_VALUE_CONVERSIONS_AND_METHODS;
    void releaseReferences() override;
    void markReferences(APMPMarker& marker) const override;

    // `arguments` are unevaluated statements, evaluated in the caller's scope.
    virtual APMPValueRef invokeWithArguments(const APMPValueList& arguments,
                                             const APMPScopeRef& scope, APMPErrorSlot& error);
    virtual APMPValueRef invokeWithEvaluatedArguments(const APMPValueList& arguments,
                                                      APMPErrorSlot& error);
    // The call's result as doubleValueOrError gives it, for a caller that
    // holds this function while the call runs. The arguments may be moved
    // from.
    double invokeForNumber(APMPValueList& arguments, APMPErrorSlot& error);
    // Has the body compiled once for all the functions `definition` makes.
    void madeBy(std::shared_ptr<APMPCodeCell> definition) { definition_ = std::move(definition); }
    // Runs the body of a function defined by a program.
    APMPValueRef call(const APMPValueList& arguments, APMPErrorSlot& error);
    // The same with evaluated arguments, a number coming out unboxed where
    // the body gives one so. False on error. The arguments it binds are
    // moved from, those past the parameters dropped.
    bool callInto(APMPEvaluated* arguments, std::size_t count, APMPErrorSlot& error,
                  APMPEvaluated& result);

    bool hasProperty(const APMPString& name) const { return propertyMap.hasName(name); }
    APMPValueRef valueForProperty(const APMPString& name) const {
        return propertyMap.valueForName(name);
    }
    void setValue(const APMPValueRef& value, const APMPString& name) {
        propertyMap.setValue(value, name);
    }
    std::vector<APMPString> allPropertyNames() const { return propertyMap.allNames(); }

    // How many parameters a call binds by their entries.
    static constexpr std::size_t kBoundParameters = 32;

    const APMPString functionName;
    const std::vector<APMPString> parameters;
    APMPValueList statements;
    APMPScopeRef definingScope;
    APMPPropertyMap propertyMap;

  private:
    using BoundSlots = std::array<APMPPropertyMap::Slot*, kBoundParameters>;
    // The scope of an ended call that nothing kept, holding the parameters
    // and the locals of the body (see apmp_detail::callLocals), ready for a
    // next call. For a
    // function of few such names, their entries in order, so that a call
    // binds them without looking them up; they stay put while the scope
    // holds just those names.
    // With it, the scopes kept for the body's loops, made in it.
    struct SpareCall {
        APMPScopeRef scope;
        BoundSlots bound;
        APMPKeptScopes kept;
        // Where the names the body finds by caches of its own were found
        // last at this level (apmp_detail::callCaches): a recursion's
        // levels each run in scopes of their own, and would otherwise
        // refill one another's at every call and return.
        std::vector<APMPNameCache, APMPCountingAllocator<APMPNameCache>> caches;
        std::size_t cacheCount = 0;  // theirs, looked at by every call
    };
    // Binds the arguments in a call scope, `bind(i, entry)` storing the
    // i-th into a parameter's entry, and runs the body in it.
    template <typename Bind>
    bool run(const APMPCode& body, std::size_t count, Bind bind, APMPErrorSlot& error,
             APMPEvaluated& result);
    // The body, compiled on the first call.
    const std::shared_ptr<const APMPCode>& body() { return body_ ? body_ : compileBody(); }
    const std::shared_ptr<const APMPCode>& compileBody();
    std::shared_ptr<const APMPCode> body_;
    // Where the statement that made this function keeps the compiled body
    // for every function it makes; dropped once the body is known.
    std::shared_ptr<APMPCodeCell> definition_;
    // Keeps an ended call's scope in `spare` for the next call at its
    // level; `bound` when `spare` holds the entries of its parameters and
    // of its body's locals.
    void keepCallScope(APMPScopeRef& scope, SpareCall& spare, bool bound,
                       const std::vector<APMPString>& locals);
    void keepUnboundCallScope(APMPScopeRef& scope, SpareCall& spare,
                              const std::vector<APMPString>& locals);
    // One per level a recursion reached, the call at each level binding
    // into its own, which stays put while deeper levels are added: the
    // entries a running call bound are read from it. Counted as a
    // program's memory.
    std::vector<std::shared_ptr<SpareCall>, APMPCountingAllocator<std::shared_ptr<SpareCall>>>
        spareCalls_;
    // The calls of this function under way.
    std::size_t running_ = 0;
    // How many caches of its own its body finds names by
    // (apmp_detail::callCaches): closures of one body each keep theirs, at
    // each level of their calls.
    std::size_t caches_ = 0;
};
#undef APMP_VALUE_CONVERSIONS_AND_METHODS
#undef APMP_VALUE_CONVERSIONS

enum class APMPControlType : std::uint8_t { Break, Continue, Return };

class APMPControlValue final : public APMPRuntimeValue {
  public:
    APMPControlValue(APMPControlType type, APMPValueRef data)
        : APMPRuntimeValue(APMPKind::Control), type(type), data(std::move(data)) {}
    static const APMPValueRef& breakValue();
    static const APMPValueRef& continueValue();
    static APMPValueRef returnValueWithData(APMPValueRef data);
    bool isEqualToRuntimeValue(const APMPRuntimeValue& other) const override;
    const APMPControlType type;
    const APMPValueRef data;

  private:
    static const APMPValueRef break_, continue_;
};

inline const APMPValueRef APMPControlValue::break_ =
    apmp_detail::shareForever<APMPControlValue>(APMPControlType::Break, APMPUndefined());
inline const APMPValueRef APMPControlValue::continue_ =
    apmp_detail::shareForever<APMPControlValue>(APMPControlType::Continue, APMPUndefined());
inline const APMPValueRef& APMPControlValue::breakValue() {
    return break_;
}
inline const APMPValueRef& APMPControlValue::continueValue() {
    return continue_;
}

// A statement of a program: a command name and its unevaluated arguments.
class APMPStatementValue final : public APMPRuntimeValue {
  public:
    APMPStatementValue(APMPString functionName, APMPValueList arguments);
    bool isEqualToRuntimeValue(const APMPRuntimeValue& other) const override;
    const APMPString functionName;
    const APMPValueList arguments;
    // The command's handler, resolved once (null for the function fallback).
    const void* const command;
    // Where a call by name last found its function; filled and used only by
    // the evaluating thread.
    mutable APMPNameCache nameCache;
    // For a block: whether its statements may add a name to the scope they
    // run in, so that it needs a scope of its own. Scanned once when made.
    bool blockDeclares = true;
    // The statement compiled on its first run.
    mutable std::shared_ptr<const class APMPCode> code;
    // For a function definition: where the body of the functions it makes
    // is kept once compiled, on the first call of one of them.
    mutable std::shared_ptr<APMPCodeCell> bodyCode;
};

class APMPScope : public std::enable_shared_from_this<APMPScope>, public APMPReleasable {
  public:
    explicit APMPScope(APMPScopeRef parentScope);
    ~APMPScope() override;
    static APMPScopeRef make(APMPScopeRef parentScope = nullptr);
    APMPScopeRef createChildScope();

    bool hasName(const APMPString& name) const;
    APMPValueRef valueForName(const APMPString& name) const;
    void addValue(const APMPValueRef& value, const APMPString& name);
    void addImmutableValue(const APMPValueRef& value, const APMPString& name);
    void setValue(const APMPValueRef& value, const APMPString& name);
    // setValue for a name declared somewhere in the chain, in one walk;
    // false when no scope declares it.
    bool assignExisting(const APMPValueRef& value, const APMPString& name);
    void makeImmutable() { contents.makeImmutable(); }
    void releaseReferences() override { contents.clear(); }
    void markReferences(APMPMarker& marker) const override;

    const APMPScopeRef& parentScope() const { return parentScope_; }
    APMPRunContext& context() const { return *context_; }

    // This scope as scopes are laid out at `epoch`, the current one: the
    // same number while neither changes, never one another scope or layout
    // had, and never 0.
    std::uint64_t stamp(std::uint64_t epoch) const {
        if (stampEpoch_ != epoch) [[unlikely]] {
            stamp_ = newStamp();
            stampEpoch_ = epoch;
        }
        return stamp_;
    }

    APMPRoomyPropertyMap<kAPMPRecordRoom> contents;

  private:
    static std::uint64_t newStamp();

    APMPScopeRef parentScope_;
    std::shared_ptr<APMPRunContext> ownContext_;
    APMPRunContext* context_;
    mutable std::uint64_t stamp_ = 0;
    mutable std::uint64_t stampEpoch_ = 0;  // no layout's: the epoch starts at 1
};

// An entry counts where nothing holds it but itself and the entries made in
// it; entries are made in one another at most kMost deep.
inline long APMPKeptScopes::heldIn(const APMPScopeRef& scope, std::size_t depth) const {
    long count = 0;
    for (const Entry& entry : entries) {
        if (!entry.scope || entry.scope->parentScope() != scope) continue;
        const long uses = entry.scope.use_count();
        if (uses == 1 || (depth > 1 && uses == 1 + heldIn(entry.scope, depth - 1))) ++count;
    }
    return count;
}

inline void APMPKeptScopes::keep(std::uint32_t at, APMPScopeRef&& scope) {
    Entry* into = nullptr;
    for (Entry& entry : entries)
        if (entry.scope && entry.at == at) {
            into = &entry;
            break;
        }
    for (std::size_t i = 0; !into && i < kMost; ++i)
        if (!entries[i].scope) into = &entries[i];
    if (!into) {
        into = &entries[at % kMost];
        // What was made in the one it replaces would hold that.
        for (Entry& entry : entries)
            if (entry.scope && entry.scope->parentScope() == into->scope) entry.scope.reset();
    }
    into->scope = std::move(scope);
    into->at = at;
    used = true;
}

inline long APMPKeptScopes::madeIn(const APMPScopeRef& scope) const {
    return heldIn(scope, kMost);
}

inline void APMPKeptScopes::keepWithin(const APMPScopeRef& root) {
    bool within = true;
    for (const Entry& entry : entries)
        within = within && (!entry.scope || entry.scope->parentScope() == root);
    if (within) return;
    // Each pass drops those whose maker went in the pass before.
    for (std::size_t pass = 0; pass < kMost; ++pass) {
        bool dropped = false;
        for (Entry& entry : entries) {
            if (!entry.scope) continue;
            const APMPScopeRef& parent = entry.scope->parentScope();
            bool held = parent == root;
            for (const Entry& other : entries)
                held = held || (other.scope && &other != &entry && other.scope == parent);
            if (!held) {
                entry.scope.reset();
                dropped = true;
            }
        }
        if (!dropped) return;
    }
}

// Numeric routines shared by the commands.
std::int32_t APMPToInt32(double value);
std::uint32_t APMPToUint32(double value);
double APMPToInteger(double value);
bool APMPIsArrayIndex(const APMPRuntimeValue& value);
bool APMPIsStringLike(const APMPRuntimeValue& value);
// Texts compare by code units; the characters compared are charged to the
// program running on this thread, a block at a time.
int APMPCompareTexts(std::u16string_view a, std::u16string_view b);
// The code units charged as one block of work.
constexpr std::size_t kAPMPTextBlock = 128;
// Whether `size` units at `a` and at `b` are the same, for the short names a
// table lists: four units at a time and without a call, the last few read
// again from the end rather than one by one.
inline bool APMPSameUnits(const char16_t* a, const char16_t* b, std::size_t size) {
    auto load = [](const char16_t* at, auto word) {
        std::memcpy(&word, at, sizeof word);
        return word;
    };
    if (size >= 4) {
        for (std::size_t i = 0; i + 4 <= size; i += 4)
            if (load(a + i, std::uint64_t{}) != load(b + i, std::uint64_t{})) return false;
        return size % 4 == 0 ||
               load(a + size - 4, std::uint64_t{}) == load(b + size - 4, std::uint64_t{});
    }
    if (size >= 2)
        return load(a, std::uint32_t{}) == load(b, std::uint32_t{}) &&
               load(a + size - 2, std::uint32_t{}) == load(b + size - 2, std::uint32_t{});
    return size == 0 || *a == *b;
}
inline bool APMPNameEqual::operator()(std::u16string_view a,
                                      std::u16string_view b) const noexcept {
    return a.size() == b.size() && APMPSameUnits(a.data(), b.data(), a.size());
}
// Texts shorter than a block cost nothing to compare: they are compared
// where they are, the rest as APMPCompareTexts does.
inline bool APMPStringsEqual(std::u16string_view a, std::u16string_view b) {
    const std::size_t size = a.size();
    if (size != b.size()) return false;
    if (size <= 8) {
        // Short texts, the most compared, are compared without a call.
        for (std::size_t i = 0; i < size; ++i)
            if (a[i] != b[i]) return false;
        return true;
    }
    if (size < kAPMPTextBlock)
        return std::memcmp(a.data(), b.data(), size * sizeof(char16_t)) == 0;
    return APMPCompareTexts(a, b) == 0;
}
inline const APMPPropertyMap::Slot* APMPPropertyMap::lookup(const APMPString& name) const {
    const std::size_t length = name.size();
    if (!listed_ || length >= kAPMPTextBlock) return lookupCharged(name);
    const char16_t* text = name.data();
    for (const auto& [listedName, slot] : list_)
        if (listedName.size() == length && APMPSameUnits(listedName.data(), text, length))
            return &slot;
    return nullptr;
}
// The text of a value as its conversion gives it: a string's read in place,
// any other converted into `storage`.
std::u16string_view APMPTextOf(const APMPRuntimeValue& value, APMPString& storage,
                               APMPErrorSlot& error);
inline bool APMPNumbersEqual(double a, double b) {
    return a == b;
}
inline bool APMPStrictEquals(const APMPRuntimeValue& a, const APMPRuntimeValue& b,
                             APMPErrorSlot&) {
    const APMPKind kind = a.kind();
    if (kind != b.kind()) return false;
    switch (kind) {
        case APMPKind::Number:
            return APMPNumbersEqual(static_cast<const APMPNumberValue&>(a).value,
                                    static_cast<const APMPNumberValue&>(b).value);
        case APMPKind::Boolean:
            return static_cast<const APMPBooleanValue&>(a).value ==
                   static_cast<const APMPBooleanValue&>(b).value;
        case APMPKind::String:
            return &a == &b || APMPStringsEqual(static_cast<const APMPStringValue&>(a).value,
                                                static_cast<const APMPStringValue&>(b).value);
        default:
            return &a == &b;
    }
}

// Number to text and text to number, as every conversion does them.
APMPString APMPNumberToString(double value);
double APMPStringToNumber(const APMPString& text);
inline bool APMPIsKind(const APMPValueRef& value, APMPKind kind) {
    return value && value->kind() == kind;
}
