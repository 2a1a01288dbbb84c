#pragma once
// The methods of string and array values, reached through method calls on
// such values.

#include <cstdint>
#include <memory>
#include <vector>

#include "services/script/APMPRuntimeValue.h"

struct URegularExpression;

// The regular expressions a runtime compiled last, so that a program that
// searches with the same few patterns again and again compiles each once.
// Bounded in entries and in the length of a pattern kept; what it holds
// counts against the memory bound. Each search works on its own copy of the
// compiled pattern: the kept form never matches and so never holds a
// subject or the matching engine's backtracking memory. Used by the one
// thread that runs the runtime, like its values.
class APMPRegexCache {
  public:
    static constexpr std::size_t kEntries = 16;
    static constexpr std::size_t kLongestPattern = 256;
    // Bytes counted for a kept pattern: the compiled program and its sets,
    // a fixed part and a part that grows with the pattern. A character
    // class such as \p{L} compiles to about 1.4 KB for its 5 code units.
    static constexpr std::int64_t kEntryBytes = 8192;
    static constexpr std::int64_t kBytesPerUnit = 2048;

    APMPRegexCache();
    ~APMPRegexCache();
    APMPRegexCache(const APMPRegexCache&) = delete;
    APMPRegexCache& operator=(const APMPRegexCache&) = delete;

    // Compiling costs up to about two evaluations a code unit of the
    // pattern; charged at twice that for a loaded machine.
    static constexpr std::int64_t kCompileWorkPerUnit = 4;

    // Closes a matcher and gives back the bytes counted for it.
    struct Closer {
        Closer() : bytes(0) {}
        explicit Closer(std::int64_t bytes) : bytes(bytes) {}
        std::int64_t bytes;
        void operator()(URegularExpression* regex) const;
    };
    using Matcher = std::unique_ptr<URegularExpression, Closer>;
    // A matcher of `pattern` of its own; null when the pattern does not
    // compile, or, with the error, when compiling it would pass the budget
    // or the memory bound.
    Matcher matcher(const APMPString& pattern, APMPErrorSlot& error);
    Matcher matcher(const APMPString& pattern) {
        APMPErrorSlot ignored;
        return matcher(pattern, ignored);
    }
    // Every compile goes through here: its work charged by the pattern's
    // length and what it holds counted against the memory bound, both
    // before it starts; the bytes stay counted while the matcher lives.
    static Matcher compile(const APMPString& pattern, APMPErrorSlot& error);
    std::size_t count() const { return entries_.size(); }
    static std::int64_t bytesOf(const APMPString& pattern) {
        return kEntryBytes + kBytesPerUnit * static_cast<std::int64_t>(pattern.size());
    }

  private:
    struct Entry {
        APMPString pattern;
        Matcher compiled;
        std::uint64_t lastUse = 0;
    };
    std::vector<Entry> entries_;
    std::uint64_t uses_ = 0;
    APMPHeldBytes held_;
};

namespace APMPStringCommandEvaluator {
APMPValueRef evaluateCommand(const APMPString& name, const APMPString& text,
                             const APMPValueList& arguments, const APMPScopeRef& scope,
                             APMPErrorSlot& error);
}  // namespace APMPStringCommandEvaluator

namespace APMPArrayCommandEvaluator {
APMPValueRef evaluateCommand(const APMPString& name, const std::shared_ptr<APMPArrayValue>& array,
                             const APMPValueList& arguments, const APMPScopeRef& scope,
                             APMPErrorSlot& error);
}  // namespace APMPArrayCommandEvaluator

// The built-in methods of texts and arrays, for a caller that evaluates the
// arguments itself: a method call runs the one `find` gives (-1 for none),
// with its arguments evaluated in order after that, as the evaluators above
// do.
namespace APMPBuiltinMethods {
int find(const APMPValueRef& target, const APMPString& name);
APMPValueRef apply(int method, const APMPValueRef& target, const APMPValueList& values,
                   const APMPScopeRef& scope, APMPErrorSlot& error);
// A method that some take their arguments as the machine holds them, in
// place of a list: it may move from them, and gives its result the same
// way. False on error.
using Evaluated = bool (*)(const APMPValueRef& target, APMPEvaluated* arguments,
                           std::size_t count, APMPErrorSlot& error, APMPEvaluated& result);
// That form of the method `find` gave, or null when it has none.
Evaluated evaluated(int method);
}  // namespace APMPBuiltinMethods
