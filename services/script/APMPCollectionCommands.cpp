/*
 * Implements the built-in methods of script strings and arrays, the text search behind them and a
 * cache of compiled regular expressions. A method name is looked up in one of two constant tables,
 * either by callMethod, which then evaluates the arguments and runs the handler, or by
 * APMPBuiltinMethods, which hands out a number to call with values already evaluated. Handlers
 * report failure through the error slot, so a returned undefined is a result only while the slot
 * is empty. Searches for text go through Finder, those for patterns through firstMatch, and both
 * charge a work budget as they run.
 */
#include "services/script/APMPCollectionCommands.h"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/uloc.h>
#include <unicode/unorm2.h>
#include <unicode/uregex.h>
#include <unicode/uset.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "services/script/APMPRuntime.h"

namespace {

using Ref = APMPValueRef;
using List = APMPValueList;
using Scope = APMPScopeRef;
using Slot = APMPErrorSlot;

// Stores the error and yields undefined in one step. The undefined alone tells a caller nothing,
// since forEach returns it on success as well; the slot has to be looked at.
Ref fail(Slot& error, int code) {
    APMPSetError(error, code);
    return APMPUndefined();
}

// The length is checked before the value is made, so a text over the bound ends as an error with
// undefined and never becomes a script value.
Ref text(APMPString value, Slot& error) {
    if (!APMPCheckStringLength(value.size(), error)) return APMPUndefined();
    return APMPStringValue::make(std::move(value));
}

Ref number(double value) {
    return APMPNumberValue::make(value);
}

// Truncated number conversion of an argument.
double truncated(const Ref& value, Slot& error) {
    return APMPToInteger(value->doubleValueOrError(error));
}

// The start and end positions of a slice or substring of `length` items:
// whole numbers, the whole length where left out. Null on an error.
struct Positions {
    double start;
    double end;
};
// Only a missing argument gets a default; one that is present is converted, whatever it holds. The
// positions come back as given, possibly negative or past the end: slice resolves them with
// `relative`, substring clamps them, and neither may cast them to an index before that.
std::optional<Positions> positionArguments(const List& args, double length, Slot& error) {
    if (!APMPCheckMaximumArgumentCount(args, 2, error)) return std::nullopt;
    double start = args.empty() ? 0 : truncated(args[0], error);
    double end = args.size() > 1 ? truncated(args[1], error) : length;
    if (error) return std::nullopt;
    return Positions{start, end};
}

// ---- strings ----

// The ICU matching engine's own step budget: a pattern that backtracks
// without end stops with an error instead of holding the worker queue.
constexpr int32_t kRegexTimeLimit = 300;
constexpr long long kRegexSyntaxError = 2048;  // NSCocoaErrorDomain

// The matching engine reports every few thousand of its steps; each report
// is charged as this much work, so that a program cannot run long matches
// one after the other within its budget.
constexpr std::int64_t kRegexReportWork = 1000;

// Returning false makes ICU end the match with a failure status, which firstMatch sees after
// uregex_find. The slot travels as the untyped context pointer, hence the casts, and it must
// outlive the match.
UBool chargeRegexSteps(const void* context, int32_t) {
    return APMPChargeWork(kRegexReportWork, *static_cast<Slot*>(const_cast<void*>(context)));
}

// The first match of `pattern` in `subject`: {start, end}, {-1, -1} when none.
// A pattern that does not compile stores the regular-expression error.
std::pair<int32_t, int32_t> firstMatch(const APMPString& pattern, const APMPString& subject,
                                       Slot& error, bool& compiled) {
    // Outside a run there is no cache to ask, so the pattern is compiled for this one match.
    APMPRunContext* context = APMPRunContext::current();
    APMPRegexCache::Matcher regex = context ? context->regexCache().matcher(pattern, error)
                                            : APMPRegexCache::compile(pattern, error);
    // `compiled` separates the two meanings of {-1, -1}: a pattern that was refused, and a good
    // pattern that matched nothing or was stopped. Callers test it before the error slot.
    compiled = regex != nullptr;
    if (!compiled) {
        // Refused by a bound, whose error is stored, or not a pattern.
        if (!error) error = NSError("NSCocoaErrorDomain", kRegexSyntaxError);
        return {-1, -1};
    }
    // ICU calls do nothing once the status they are given holds a failure, so the one check after
    // uregex_find covers the text, the time limit, the callback and the search together. The
    // engine reads `subject` in place, so the text must stay unchanged until the match is over.
    UErrorCode status = U_ZERO_ERROR;
    uregex_setText(regex.get(), reinterpret_cast<const UChar*>(subject.data()),
                   static_cast<int32_t>(subject.size()), &status);
    uregex_setTimeLimit(regex.get(), kRegexTimeLimit, &status);
    uregex_setMatchCallback(regex.get(), chargeRegexSteps, &error, &status);
    // The size of the subject is paid for before the search starts; the callback then charges for
    // the steps of long matches on top of that.
    if (!APMPChargeWork(1 + APMPWorkOfSize(subject.size()), error)) return {-1, -1};
    bool found = uregex_find(regex.get(), 0, &status);
    if (U_FAILURE(status)) {
        // Stopped by the budget, whose error is stored, or by the time limit.
        if (!error) APMPSetError(error, kAPMPErrorRegexTimeLimit);
        return {-1, -1};
    }
    if (!found) return {-1, -1};
    int32_t start = uregex_start(regex.get(), 0, &status);
    int32_t end = uregex_end(regex.get(), 0, &status);
    if (U_FAILURE(status)) return {-1, -1};
    return {start, end};
}

// ---- substring search ----

// An occurrence: where it starts and how many code units of the text it
// covers, which differs from the pattern's length when the two are
// canonically equivalent but not the same (an accented letter against a
// letter followed by a combining accent).
struct Occurrence {
    // Minus one means not found, and the index methods pass it to the script as it is. A default
    // Occurrence is therefore already the answer "none".
    std::int64_t at = -1;
    std::size_t length = 0;
};

// Below this no character decomposes into another sequence below it and no
// combining mark occurs, so canonically equivalent text there is the same.
constexpr char16_t kFirstCombiningMark = 0x0300;

// The characters from there on that the canonical search treats exactly as
// a search of code units does: in their one canonical form, neither
// decomposing nor combining with a neighbour (normalization quick checks),
// never reordered (combining class 0) and starting and ending a grapheme
// whatever their neighbours (grapheme break class Other); surrogates and
// noncharacters are left out, and so supplementary characters. Known once
// per process, as a bitmap.
class PlainCharacters {
  public:
    // Surrogates, U+D800 to U+DFFF, fall between the two ranges of the set, so their bits stay
    // clear and a text holding a supplementary character is never plain from there on. On failure
    // the whole bitmap stays clear, which only sends more texts to the canonical search.
    PlainCharacters() {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<USet, SetCloser> plain(
            uset_openPattern(u"[[:NFD_QC=Yes:]&[:NFC_QC=Yes:]&[:ccc=0:]&[:GCB=Other:]"
                             u"&[\\u0300-\\uD7FF\\uE000-\\uFFFF]-[:Noncharacter_Code_Point:]]",
                             -1, &status));
        // Without the facts, only the characters below the first mark.
        if (U_FAILURE(status)) return;
        for (UChar32 c = kFirstCombiningMark; c <= 0xFFFF; ++c)
            if (uset_contains(plain.get(), c))
                bits_[static_cast<std::size_t>(c) / 64] |= std::uint64_t{1} << (c % 64);
    }

    // Accented letters below U+0300 count as plain although they decompose. That holds because
    // their decomposed twin contains a mark from U+0300 on: a search for U+00E9 in "e" followed by
    // U+0301 meets that mark, finds the text not plain and goes on canonically.
    bool contains(char16_t c) const {
        return c < kFirstCombiningMark || ((bits_[c / 64] >> (c % 64)) & 1) != 0;
    }
    // Whether `c` alone is its own decomposition: below the first letter
    // with an accent, or plain from the first mark on.
    bool decomposesToItself(char16_t c) const {
        // Stricter than `contains`: U+00C0 to U+02FF hold letters that decompose, so that whole
        // range goes through the normalizer, even those of its characters that would come back
        // unchanged.
        return c < 0xC0 || (c >= kFirstCombiningMark && contains(c));
    }

  private:
    struct SetCloser {
        void operator()(USet* set) const { uset_close(set); }
    };
    // One bit for each 16-bit code unit, in 1024 words. U+4E00 is 19968, which is word 312, bit 0.
    std::uint64_t bits_[65536 / 64] = {};
};

const PlainCharacters& plainCharacters() {
    // Made on first use, which the language guarantees happens once even with several threads, and
    // never deleted, so references to it stay valid while the process shuts down.
    static const PlainCharacters* const plain = new PlainCharacters();
    return *plain;
}

// The range is half-open and must lie within the text. An empty range is plain.
bool isPlain(const APMPString& text, std::size_t begin, std::size_t end) {
    const PlainCharacters& plain = plainCharacters();
    return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(begin),
                       text.begin() + static_cast<std::ptrdiff_t>(end),
                       [&plain](char16_t c) { return plain.contains(c); });
}

// Patterns longer than this are searched in linear time whatever the text.
constexpr std::size_t kShortPattern = 16;

Occurrence literalFirst(const APMPString& text, const APMPString& pattern, std::size_t from) {
    std::size_t at = APMPString::npos;
    // A plain find may compare the pattern at each position, which stays cheap with at most 16
    // units. Longer patterns get the Boyer-Moore searcher, whose tables cost time to build but
    // keep repetitive text from multiplying the work by the pattern's length.
    if (pattern.size() <= kShortPattern) {
        at = text.find(pattern, from);
    } else {
        auto begin = text.begin() + static_cast<std::ptrdiff_t>(from);
        auto found = std::search(begin, text.end(),
                                 std::boyer_moore_searcher(pattern.begin(), pattern.end()));
        if (found != text.end()) at = static_cast<std::size_t>(found - text.begin());
    }
    if (at == APMPString::npos) return {};
    return {static_cast<std::int64_t>(at), pattern.size()};
}

// The last occurrence that ends at or before `end`.
Occurrence literalLast(const APMPString& text, const APMPString& pattern, std::size_t end) {
    // Keeps the subtraction below from wrapping around in unsigned arithmetic. With end 5 and a
    // pattern of 2, the latest start allowed is 3.
    if (pattern.size() > end) return {};
    std::size_t at = APMPString::npos;
    if (pattern.size() <= kShortPattern) {
        at = text.rfind(pattern, end - pattern.size());
    } else {
        // Both text and pattern are read backwards, so the first hit is the last occurrence. The
        // distance from the hit to rend is where the occurrence ends: with a text of 50, end 40
        // and 20 units matching at 10, it is 30, and taking off the 20 gives 10.
        auto rbegin = text.rbegin() + static_cast<std::ptrdiff_t>(text.size() - end);
        auto found = std::search(rbegin, text.rend(),
                                 std::boyer_moore_searcher(pattern.rbegin(), pattern.rend()));
        if (found != text.rend())
            at = static_cast<std::size_t>(text.rend() - found) - pattern.size();
    }
    if (at == APMPString::npos) return {};
    return {static_cast<std::int64_t>(at), pattern.size()};
}

struct BreakCloser {
    void operator()(UBreakIterator* iterator) const { ubrk_close(iterator); }
};

// The grapheme iterator of this thread: opening one is costly, and an
// iterator is not shared between threads. Null when ICU cannot open it.
UBreakIterator* graphemeIterator() {
    // The opening is tried once per thread; if it fails, the null stays for the life of the thread
    // and each canonical search there ends with an error.
    thread_local std::unique_ptr<UBreakIterator, BreakCloser> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<UBreakIterator, BreakCloser> opened(
            ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status));
        if (U_FAILURE(status)) opened.reset();
        return opened;
    }();
    return iterator.get();
}

// Searching costs its size: plain text by the characters it passes over;
// split into graphemes and decomposed each character costs about two
// evaluations.
constexpr std::int64_t kCanonicalWorkPerCharacter = 2;
// Decomposing reorders the marks of a grapheme by moving each past those
// before it: a grapheme of n code units may take about n * n / 4 steps,
// charged above this length at 256 steps an evaluation.
constexpr std::size_t kLongGrapheme = 32;
// Follows from the two figures above: n * n / 4 steps at 256 an evaluation is n * n / 1024. A
// grapheme of 320 code units is charged 100.
constexpr std::int64_t kReorderingStepsPerEvaluation = 1024;

// A text split into graphemes, each in its canonical decomposition, so that
// canonically equivalent texts read the same. A carriage return and the
// line feed after it are two graphemes here, as the plain search sees
// them. What it holds counts against the memory bound.
class DecomposedText {
  public:
    // Builds text[0, end). False with the error when the budget or the
    // memory ran out.
    bool build(const APMPString& text, std::size_t end, Slot& error) {
        // The iterator is shared by the whole thread, so it is pointed at this text afresh and
        // used only inside the loop below. Nothing between setting the text and the end of the
        // loop may ask for the iterator again.
        UBreakIterator* graphemes = graphemeIterator();
        UErrorCode status = U_ZERO_ERROR;
        const UNormalizer2* nfd = unorm2_getNFDInstance(&status);
        if (!graphemes || U_FAILURE(status)) {
            APMPSetError(error, kAPMPErrorSizeLimit);
            return false;
        }
        ubrk_setText(graphemes, reinterpret_cast<const UChar*>(text.data()),
                     static_cast<int32_t>(end), &status);
        std::int64_t reordering = 0;
        // origins_ begins with 0 and ends with the end of the text, one entry more than there are
        // graphemes. For U+00E9 followed by "a" it becomes 0, 1, 2, and starts_ becomes 0, 2, 3,
        // because the first letter decomposes into two units.
        origins_.push_back(0);
        for (int32_t limit = ubrk_next(graphemes); limit != UBRK_DONE && U_SUCCESS(status);
             limit = ubrk_next(graphemes)) {
            auto start = static_cast<std::size_t>(origins_.back());
            auto length = static_cast<std::size_t>(limit) - start;
            // ICU keeps this pair in one grapheme. Without the split a search for a line feed
            // alone would miss it in a text that has to be searched canonically, yet find it in a
            // plain one.
            if (length == 2 && text[start] == u'\r' && text[start + 1] == u'\n')
                origins_.push_back(static_cast<std::uint32_t>(start + 1));
            origins_.push_back(static_cast<std::uint32_t>(limit));
            if (length > kLongGrapheme)
                reordering +=
                    static_cast<std::int64_t>(length * length) / kReorderingStepsPerEvaluation;
        }
        // Charged before the decomposition is allocated, on the guess that it is no longer than
        // the text: two entries of 4 bytes for each origin and 2 bytes a unit. Three origins over
        // 2 units make 28 bytes. Growth beyond that is added at the end.
        if (!APMPChargeWork(reordering, error) ||
            !held_.charge(static_cast<std::int64_t>(origins_.size() * 2 * sizeof(std::uint32_t) +
                                                    end * sizeof(char16_t)),
                          error))
            return false;
        const PlainCharacters& plain = plainCharacters();
        starts_.reserve(origins_.size());
        decomposed_.reserve(end);
        APMPString piece;
        for (std::size_t i = 0; i + 1 < origins_.size(); ++i) {
            starts_.push_back(static_cast<std::uint32_t>(decomposed_.size()));
            std::size_t start = origins_[i], length = origins_[i + 1] - start;
            // The common case skips the normalizer. The length must be tested too, since a letter
            // that is plain by itself may carry marks that have to be put in canonical order with
            // it.
            if (length == 1 && plain.decomposesToItself(text[start])) {
                decomposed_.push_back(text[start]);
                continue;
            }
            // Four times the length is a first guess. If it is too small, ICU reports the length
            // it needs, the buffer takes that size and the second attempt fits. Any other failure
            // appends nothing, so the grapheme decomposes to an empty text and the entries stay
            // aligned.
            piece.resize(length * 4);
            for (int attempt = 0; attempt < 2; ++attempt) {
                status = U_ZERO_ERROR;
                int32_t written = unorm2_normalize(
                    nfd, reinterpret_cast<const UChar*>(text.data() + start),
                    static_cast<int32_t>(length), reinterpret_cast<UChar*>(piece.data()),
                    static_cast<int32_t>(piece.size()), &status);
                if (status == U_BUFFER_OVERFLOW_ERROR) {
                    piece.resize(static_cast<std::size_t>(written));
                    continue;
                }
                decomposed_.append(piece.data(),
                                   U_SUCCESS(status) ? static_cast<std::size_t>(written) : 0);
                break;
            }
        }
        // The entry for the end lets graphemeAt accept a match that reaches the very end of the
        // text; starts_ and origins_ then have the same number of entries, and one index serves
        // both.
        starts_.push_back(static_cast<std::uint32_t>(decomposed_.size()));
        if (decomposed_.size() > end)
            held_.add(static_cast<std::int64_t>((decomposed_.size() - end) * sizeof(char16_t)));
        return true;
    }

    const APMPString& decomposed() const { return decomposed_; }

    // The grapheme whose decomposition starts at `at`, or none; the end of
    // the text counts as one more.
    std::optional<std::size_t> graphemeAt(std::size_t at) const {
        // starts_ never decreases, so a binary search finds the place. A position inside a
        // decomposition has no entry: with 0, 2, 3 the position 1 lies between a letter and its
        // accent and gives none.
        auto found = std::lower_bound(starts_.begin(), starts_.end(), at);
        if (found == starts_.end() || *found != at) return std::nullopt;
        return static_cast<std::size_t>(found - starts_.begin());
    }
    std::size_t origin(std::size_t grapheme) const { return origins_[grapheme]; }
    // Where the first grapheme that starts at or after `origin` is decomposed.
    std::size_t startFrom(std::size_t origin) const {
        // A position inside a grapheme moves on to the next one. With origins 0, 2, 3 a search
        // from 1 begins at the grapheme that starts at 2, so that no occurrence is reported before
        // the place asked for.
        auto found = std::lower_bound(origins_.begin(), origins_.end(), origin);
        return found == origins_.end() ? decomposed_.size() : starts_[found - origins_.begin()];
    }

  private:
    APMPString decomposed_;
    // Where each grapheme starts in the text and in its decomposition, and
    // where both end.
    std::vector<std::uint32_t> origins_;
    std::vector<std::uint32_t> starts_;
    APMPHeldBytes held_;
};

// Finds `pattern` in text[0, end), where canonically equivalent text
// matches: an occurrence covers whole graphemes of the text whose
// decomposition is the pattern's. An empty pattern occurs nowhere. Each
// search charges its work; false when the budget ran out.
class Finder {
  public:
    // Both strings are kept by reference and must outlive the Finder. `end` is cut to the text's
    // length here, so the other methods may use end_ as an index without a check.
    Finder(const APMPString& text, const APMPString& pattern, std::size_t end)
        : haystack_(text), needle_(pattern), end_(std::min(end, text.size())) {}

    // The first occurrence that starts at or after `from`.
    bool next(std::size_t from, Occurrence& found, Slot& error) {
        // Set first, so that each early return with true means "none". True says only that the
        // search was completed; false means that the error is stored.
        found = {};
        if (needle_.empty() || from > end_) return true;
        // The quick way looks no further than the first literal hit. That keeps a split with many
        // separators from reading the whole text for each piece: each search checks only the
        // stretch up to its own hit. Once that stretch is not plain, the whole text is classified,
        // and later searches go straight to that result.
        if (!classified_) {
            Occurrence literal = literalFirst(haystack_, needle_, from);
            if (literal.at >= 0 && static_cast<std::size_t>(literal.at) + literal.length > end_)
                literal = {};
            std::size_t stop = literal.at < 0 ? end_ : static_cast<std::size_t>(literal.at);
            bool answered;
            if (!plainAround(from, stop, answered, error)) return false;
            if (answered) {
                found = literal;
                return true;
            }
        }
        if (!classify(error)) return false;
        if (!plain_) {
            if (!decompose(error)) return false;
            if (empty_) return true;
            const APMPString& decomposed = dtext_.decomposed();
            std::size_t at = dtext_.startFrom(from);
            // A hit in the decomposed text may cut a grapheme in two, so it is tested and the
            // search goes on one unit later. Searching "e" in "e", U+0301, "x", "e": the hit at 0
            // ends at 1, where no grapheme starts, and is refused; the next, at 3, is accepted.
            while (true) {
                Occurrence candidate = literalFirst(decomposed, dpattern_.decomposed(), at);
                std::size_t passed = (candidate.at < 0 ? decomposed.size()
                                                       : static_cast<std::size_t>(candidate.at)) -
                                     at;
                if (!chargeCandidate(passed, error)) return false;
                if (candidate.at < 0) return true;
                if (accept(candidate, found)) return true;
                at = static_cast<std::size_t>(candidate.at) + 1;
            }
        }
        found = literalFirst(haystack_, needle_, from);
        if (found.at >= 0 && static_cast<std::size_t>(found.at) + found.length > end_) found = {};
        std::size_t passed = (found.at < 0 ? end_ : static_cast<std::size_t>(found.at)) - from;
        return APMPChargeWork(1 + APMPWorkOfSize(passed + needle_.size()), error);
    }

    // The last occurrence that ends at or before the end.
    bool last(Occurrence& found, Slot& error) {
        found = {};
        if (needle_.empty()) return true;
        if (!classified_) {
            Occurrence literal = literalLast(haystack_, needle_, end_);
            // Without a literal hit everything from the start must be plain for the answer "none"
            // to hold. With one, only the text from just before it to the end matters, since a
            // later occurrence could hide nowhere else.
            std::size_t begin = literal.at < 0 ? 0 : static_cast<std::size_t>(literal.at);
            bool answered;
            if (!plainAround(begin, end_ - std::min(end_, needle_.size()), answered, error))
                return false;
            if (answered) {
                found = literal;
                return true;
            }
        }
        if (!classify(error)) return false;
        if (!plain_) {
            if (!decompose(error)) return false;
            if (empty_) return true;
            // dtext_ was built from the text before end_ alone, so a match in it cannot reach past
            // the end that was asked for.
            const APMPString& decomposed = dtext_.decomposed();
            const std::size_t length = dpattern_.decomposed().size();
            std::size_t end = decomposed.size();
            while (true) {
                Occurrence candidate = literalLast(decomposed, dpattern_.decomposed(), end);
                std::size_t passed =
                    end - (candidate.at < 0 ? 0 : static_cast<std::size_t>(candidate.at));
                if (!chargeCandidate(passed, error)) return false;
                if (candidate.at < 0) return true;
                if (accept(candidate, found)) return true;
                // Moves the end back so that the next candidate starts at least one unit earlier.
                // After a refusal at 0 the end is shorter than the pattern, literalLast finds
                // nothing and the loop stops. The length is at least 1 here, because empty_ was
                // ruled out before.
                end = static_cast<std::size_t>(candidate.at) + length - 1;
            }
        }
        found = literalLast(haystack_, needle_, end_);
        std::size_t passed = end_ - (found.at < 0 ? 0 : static_cast<std::size_t>(found.at));
        return APMPChargeWork(1 + APMPWorkOfSize(passed + needle_.size()), error);
    }

  private:
    // Whether the search of code units gives the answer, without looking at
    // the rest of the text: the pattern and the text from just before
    // `begin` to just past an occurrence starting at `last` are plain. Plain
    // characters are each a grapheme and their own decomposition, and only
    // a character that is not can join a plain neighbour's grapheme, so no
    // other occurrence starts or ends in there. Charged by what it passes
    // over; a text that is not plain there is classified whole.
    bool plainAround(std::size_t begin, std::size_t last, bool& answered, Slot& error) {
        // One unit more is read on either side, because a mark next to the stretch could join its
        // first or last character. With begin 3, an occurrence starting at 10 and a pattern of 2,
        // the units 2 to 12 are checked.
        const std::size_t from = begin > 0 ? begin - 1 : 0;
        const std::size_t to = std::min(end_, std::max(last, begin) + needle_.size() + 1);
        if (!APMPChargeWork(1 + APMPWorkOfSize(to - from + needle_.size()), error)) return false;
        answered = isPlain(needle_, 0, needle_.size()) && isPlain(haystack_, from, to);
        return true;
    }

    // Whether text and pattern are plain, found in one pass over both,
    // which is charged as well.
    bool classify(Slot& error) {
        if (classified_) return true;
        // The flag is set before the charge. A Finder that has returned false must not be asked
        // again, since it would take the unfinished step as done; the handlers below return at
        // once.
        classified_ = true;
        if (!APMPChargeWork(1 + APMPWorkOfSize(end_ + needle_.size()), error)) return false;
        plain_ = isPlain(needle_, 0, needle_.size()) && isPlain(haystack_, 0, end_);
        return true;
    }

    // Both are decomposed once, charged up front by their length.
    bool decompose(Slot& error) {
        if (decomposed_) return true;
        // Kept for the life of the Finder, so several searches with the same one, as in split, pay
        // for the decomposition once.
        decomposed_ = true;
        std::int64_t work =
            1 + kCanonicalWorkPerCharacter * static_cast<std::int64_t>(end_ + needle_.size());
        if (!APMPChargeWork(work, error) || !dtext_.build(haystack_, end_, error) ||
            !dpattern_.build(needle_, needle_.size(), error))
            return false;
        // Only a failing normalizer leaves nothing to look for.
        empty_ = dpattern_.decomposed().empty();
        return true;
    }

    // Each candidate costs the part of the text passed over and a comparison
    // with the pattern.
    bool chargeCandidate(std::size_t passed, Slot& error) {
        return APMPChargeWork(1 + APMPWorkOfSize(passed + dpattern_.decomposed().size()), error);
    }

    // A match of the decompositions that covers whole graphemes, as an
    // occurrence in the text.
    bool accept(const Occurrence& candidate, Occurrence& found) const {
        // The end is looked up the same way as the start, because it must fall where the next
        // grapheme begins or the text ends. The result is in units of the original text: "e" with
        // U+0301 found in U+00E9 gives length 1, though the pattern has 2 units.
        auto at = static_cast<std::size_t>(candidate.at);
        std::optional<std::size_t> first = dtext_.graphemeAt(at);
        std::optional<std::size_t> last = dtext_.graphemeAt(at + candidate.length);
        if (!first || !last) return false;
        found = {static_cast<std::int64_t>(dtext_.origin(*first)),
                 dtext_.origin(*last) - dtext_.origin(*first)};
        return true;
    }

    const APMPString& haystack_;
    const APMPString& needle_;
    const std::size_t end_;
    bool classified_ = false;
    bool plain_ = false;
    bool decomposed_ = false;
    bool empty_ = false;
    DecomposedText dtext_;
    DecomposedText dpattern_;
};

APMPString argumentText(const List& args, std::size_t i, Slot& error) {
    // A missing argument reads as the word itself, so indexOf() without arguments looks for
    // "undefined" in the text.
    if (i >= args.size()) return u"undefined";
    return args[i]->stringValueOrError(error);
}

using StringHandler = Ref (*)(const APMPString&, const List&, const Scope&, Slot&);

Ref charAt(const APMPString& s, const List& args, const Scope&, Slot& error) {
    if (!APMPCheckMaximumArgumentCount(args, 1, error)) return APMPUndefined();
    double index = args.empty() ? 0 : truncated(args[0], error);
    if (error) return APMPUndefined();
    // Checked while still a double, because converting a negative or too large double to an index
    // is undefined. Outside the text the answer is an empty text, not an error.
    if (index < 0 || index >= static_cast<double>(s.size())) return text(u"", error);
    return text(APMPString(1, s[static_cast<std::size_t>(index)]), error);
}

Ref concat(const APMPString& s, const List& args, const Scope&, Slot& error) {
    APMPString out = s;
    for (const Ref& arg : args) {
        APMPString piece = arg->stringValueOrError(error);
        if (error) return APMPUndefined();
        // Tested before each piece is appended, so the result never grows beyond the bound, not
        // even for a moment.
        if (!APMPCheckStringLength(out.size() + piece.size(), error)) return APMPUndefined();
        out += piece;
    }
    return text(std::move(out), error);
}

Ref hasOwnProperty(const APMPString& s, const List& args, const Scope&, Slot& error) {
    if (!APMPCheckArgumentCount(args, 1, error)) return APMPUndefined();
    APMPString name = args[0]->stringValueOrError(error);
    if (error) return APMPUndefined();
    if (name == u"length") return APMPBool(true);
    // The argument is read a second time, now as a number: only whole positions inside the text
    // count. "1.5" fails the comparison with its truncation, and a text that is not a number fails
    // the first comparison, as NaN does with all of them.
    double index = args[0]->doubleValueOrError(error);
    if (error) return APMPUndefined();
    return APMPBool(index >= 0 && std::trunc(index) == index &&
                    index < static_cast<double>(s.size()));
}

Ref indexOf(const APMPString& s, const List& args, const Scope&, Slot& error) {
    if (!APMPCheckMaximumArgumentCount(args, 2, error)) return APMPUndefined();
    APMPString needle = argumentText(args, 0, error);
    if (error) return APMPUndefined();
    double start = args.size() > 1 ? truncated(args[1], error) : 0;
    if (error) return APMPUndefined();
    // A start before the text counts as 0. One past the end becomes the length, from where nothing
    // can be found, so the answer is -1. An empty needle gives -1 as well, since Finder finds it
    // nowhere.
    start = std::clamp(start, 0.0, static_cast<double>(s.size()));
    Occurrence found;
    if (!Finder(s, needle, s.size()).next(static_cast<std::size_t>(start), found, error))
        return APMPUndefined();
    return number(static_cast<double>(found.at));
}

Ref lastIndexOf(const APMPString& s, const List& args, const Scope&, Slot& error) {
    if (!APMPCheckMaximumArgumentCount(args, 2, error)) return APMPUndefined();
    APMPString needle = argumentText(args, 0, error);
    if (error) return APMPUndefined();
    // Infinity stands for "from the end". It stays when the position is left out or is not a
    // number, and the clamp below turns it into the text's length.
    double position = std::numeric_limits<double>::infinity();
    if (args.size() > 1) {
        double d = args[1]->doubleValueOrError(error);
        if (error) return APMPUndefined();
        if (!std::isnan(d)) position = APMPToInteger(d);
    }
    double clamped = std::clamp(position, 0.0, static_cast<double>(s.size()));
    // The position limits where an occurrence starts, while Finder limits where it ends, so the
    // needle's length is added. For "bc" in "abcabc" from 3 the window is 5 units, "abcab", and
    // the answer is 1.
    std::size_t windowEnd = std::min(s.size(), static_cast<std::size_t>(clamped) + needle.size());
    Occurrence found;
    if (!Finder(s, needle, windowEnd).last(found, error)) return APMPUndefined();
    return number(static_cast<double>(found.at));
}

Ref match(const APMPString& s, const List& args, const Scope&, Slot& error) {
    if (!APMPCheckMaximumArgumentCount(args, 1, error)) return APMPUndefined();
    APMPString pattern = args.empty() ? APMPString() : args[0]->stringValueOrError(error);
    if (error) return APMPUndefined();
    // Answered without the matching engine: an empty pattern gives an array that holds one empty
    // text.
    if (pattern.empty()) {
        auto array = APMPArrayValue::make({APMPStringValue::make(APMPString())}, error);
        return array ? Ref(array) : APMPUndefined();
    }
    bool compiled = false;
    auto [start, end] = firstMatch(pattern, s, error, compiled);
    if (!compiled) return APMPNull();
    if (error) return APMPUndefined();
    if (start < 0) return APMPNull();
    // The array holds the whole match alone; groups of the pattern are not added to it. The start
    // is known to be 0 or more here, so the casts keep the values.
    auto array = APMPArrayValue::make(
        {APMPStringValue::make(
            s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)))},
        error);
    return array ? Ref(array) : APMPUndefined();
}

Ref replace(const APMPString& s, const List& args, const Scope&, Slot& error) {
    if (!APMPCheckMaximumArgumentCount(args, 2, error)) return APMPUndefined();
    APMPString pattern = argumentText(args, 0, error);
    if (error) return APMPUndefined();
    // These values serve the empty pattern, which Finder would not find: it matches nothing at
    // position 0, so replacing "" in "abc" by "x" gives "xabc". For other patterns `next`
    // overwrites them.
    Occurrence found{0, 0};
    if (!pattern.empty() && !Finder(s, pattern, s.size()).next(0, found, error))
        return APMPUndefined();
    std::int64_t at = found.at;
    if (at < 0) return text(s, error);
    APMPString replacement;
    if (args.size() > 1 && args[1]->kind() == APMPKind::Function) {
        // The function receives the pattern as it was given, the position and the whole text.
        // Where the match was only canonically equivalent, the first argument is thus not the text
        // that gets replaced.
        List callArguments{APMPStringValue::make(pattern), number(static_cast<double>(at)),
                           APMPStringValue::make(s)};
        Ref function = args[1];
        Ref result = static_cast<APMPFunctionValue&>(*function).invokeWithEvaluatedArguments(
            callArguments, error);
        if (error) return APMPUndefined();
        replacement = result->stringValueOrError(error);
    } else {
        replacement = argumentText(args, 1, error);
    }
    if (error) return APMPUndefined();
    // Uses the length of what was found, which can differ from the pattern's. It cannot exceed the
    // text's size, so the subtraction does not wrap. Only the first occurrence is replaced.
    if (!APMPCheckStringLength(s.size() - found.length + replacement.size(), error))
        return APMPUndefined();
    APMPString out = s;
    out.replace(static_cast<std::size_t>(at), found.length, replacement);
    return text(std::move(out), error);
}

Ref search(const APMPString& s, const List& args, const Scope&, Slot& error) {
    if (!APMPCheckMaximumArgumentCount(args, 1, error)) return APMPUndefined();
    APMPString pattern = argumentText(args, 0, error);
    if (error) return APMPUndefined();
    if (pattern.empty()) return number(0);
    bool compiled = false;
    auto [start, end] = firstMatch(pattern, s, error, compiled);
    if (!compiled) return number(0);
    if (error) return APMPUndefined();
    return number(start);
}

// Resolves a relative position: negative counts from the end.
double relative(double position, double length) {
    // With length 5, position -2 becomes 3, -9 becomes 0 and 9 becomes 5. The result lies between
    // 0 and the length, which the casts of the slice methods rely on.
    if (position < 0) return std::max(position + length, 0.0);
    return std::min(position, length);
}

Ref slice(const APMPString& s, const List& args, const Scope&, Slot& error) {
    auto length = static_cast<double>(s.size());
    auto positions = positionArguments(args, length, error);
    if (!positions) return APMPUndefined();
    double start = relative(positions->start, length);
    double end = relative(positions->end, length);
    // Crossed positions give an empty text here, while substring swaps them. For "hello",
    // slice(-3, -1) runs from 2 to 4 and gives "ll"; slice(4, 1) gives nothing.
    if (end <= start) return text(u"", error);
    return text(s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)),
                error);
}

// Each piece is checked against the bounds before it is made.
Ref split(const APMPString& s, const List& args, const Scope&, Slot& error) {
    if (!APMPCheckMaximumArgumentCount(args, 2, error)) return APMPUndefined();
    APMPListBuilder pieces;
    // Room is claimed from the builder before the piece is copied out of the text. False means
    // that the error is stored and the method must give up.
    auto addPiece = [&](std::size_t from, std::size_t length) {
        if (!pieces.reserve(1, APMPListBuilder::kValueBytes, error)) return false;
        pieces.add(APMPStringValue::make(s.substr(from, length)));
        return true;
    };
    // An empty text yields one empty piece whatever the separator, and a missing separator yields
    // the whole text as one piece. A limit is not looked at in either case.
    if (s.empty() || args.empty()) {
        if (!addPiece(0, s.size())) return APMPUndefined();
    } else {
        APMPString separator = args[0]->stringValueOrError(error);
        if (error) return APMPUndefined();
        std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
        if (args.size() > 1) {
            double d = args[1]->doubleValueOrError(error);
            if (error) return APMPUndefined();
            limit = APMPToUint32(d);
        }
        if (separator.empty()) {
            // Cuts between code units, not graphemes, so a letter and its combining accent become
            // two pieces.
            for (std::size_t i = 0; i < s.size() && pieces.values.size() < limit; ++i)
                if (!addPiece(i, 1)) return APMPUndefined();
        } else {
            // One Finder serves the whole loop, so the text is classified and decomposed at most
            // once however many separators it has.
            Finder finder(s, separator, s.size());
            std::size_t from = 0;
            while (pieces.values.size() < limit) {
                Occurrence found;
                if (!finder.next(from, found, error)) return APMPUndefined();
                // What follows the last separator is always a piece, even if empty: "a,b," gives
                // "a", "b" and "". The break is needed because the limit alone would not end the
                // loop. With a limit of 0 the loop does not run and the array is empty.
                if (found.at < 0) {
                    if (!addPiece(from, s.size() - from)) return APMPUndefined();
                    break;
                }
                auto at = static_cast<std::size_t>(found.at);
                if (!addPiece(from, at - from)) return APMPUndefined();
                // Steps over what was found in the text, not over the separator's own length,
                // which may differ. At least one unit is passed each time, so the loop moves on.
                from = at + std::max<std::size_t>(found.length, 1);
            }
        }
    }
    auto array = APMPArrayValue::make(std::move(pieces.values), error);
    return array ? Ref(array) : APMPUndefined();
}

Ref substring(const APMPString& s, const List& args, const Scope&, Slot& error) {
    auto length = static_cast<double>(s.size());
    auto positions = positionArguments(args, length, error);
    if (!positions) return APMPUndefined();
    double start = std::clamp(positions->start, 0.0, length);
    double end = std::clamp(positions->end, 0.0, length);
    // For "hello", substring(4, 1) becomes 1 to 4 and gives "ell". Both ends were clamped before,
    // so the difference below is never negative.
    if (start > end) std::swap(start, end);
    return text(s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)),
                error);
}

template <bool Upper, bool Localized>
Ref changeCase(const APMPString& s, const List& args, const Scope&, Slot& error) {
    if (!APMPCheckArgumentCount(args, 0, error)) return APMPUndefined();
    // Outside any locale's rules, text below 0x80 changes case letter by
    // letter within that range, and nothing else in it changes.
    if (!Localized && std::all_of(s.begin(), s.end(), [](char16_t c) { return c < 0x80; })) {
        APMPString out = s;
        const char16_t first = Upper ? u'a' : u'A';
        // Upper and lower case letters of this range differ in one bit: "a" is 0x61, and flipping
        // 0x20 gives 0x41, "A". The range test keeps digits and signs from being flipped as well.
        for (char16_t& c : out)
            if (c >= first && c <= first + 25) c ^= 0x20;
        return text(std::move(out), error);
    }
    const char* locale = Localized ? uloc_getDefault() : "";
    // Changing case can lengthen a text, so a little room is added. Ten German sharp s in upper
    // case need 20 units but get 18; ICU then reports 20, that length is checked against the bound
    // and the second attempt fits.
    APMPString out(s.size() + 8, u'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        auto convert = Upper ? u_strToUpper : u_strToLower;
        int32_t length =
            convert(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()),
                    reinterpret_cast<const UChar*>(s.data()), static_cast<int32_t>(s.size()),
                    locale, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            if (!APMPCheckStringLength(static_cast<std::size_t>(length), error))
                return APMPUndefined();
            out.assign(static_cast<std::size_t>(length), u'\0');
            continue;
        }
        // If ICU cannot convert, the script gets the text back unchanged and no error is stored.
        if (U_FAILURE(status)) return text(s, error);
        out.resize(static_cast<std::size_t>(length));
        return text(std::move(out), error);
    }
    return text(s, error);
}

Ref toString(const APMPString& s, const List& args, const Scope&, Slot& error) {
    if (!APMPCheckArgumentCount(args, 0, error)) return APMPUndefined();
    return APMPStringValue::make(s);
}

bool isTrimmed(char16_t c) {
    return u_isUWhiteSpace(c) || c == u'\n' || c == u'\r' || c == 0x85 || c == 0x2028 ||
           c == 0x2029;
}

Ref trim(const APMPString& s, const List& args, const Scope&, Slot& error) {
    if (!APMPCheckArgumentCount(args, 0, error)) return APMPUndefined();
    // A text of nothing but space moves `begin` to the end. The second loop then stops at once
    // because it is bounded by `begin`, and the piece is empty.
    std::size_t begin = 0, end = s.size();
    while (begin < end && isTrimmed(s[begin])) ++begin;
    while (end > begin && isTrimmed(s[end - 1])) --end;
    return APMPStringValue::make(s.substr(begin, end - begin));
}

// Method names are few: found among those of their first letter by
// length and text, without hashing. A table lists the names of a letter
// together.
template <class Handler>
struct NamedHandler {
    std::u16string_view name;
    Handler handler;
    APMPBuiltinMethods::Evaluated evaluated = nullptr;
};

template <class Handler, std::size_t Count>
class HandlerTable {
  public:
    // Filled from the last entry to the first, so each letter ends up with its lowest index.
    // Letters without names keep Count, which makes the search loop end before it starts. The
    // array is held by reference and must live as long as the table.
    constexpr explicit HandlerTable(const NamedHandler<Handler> (&entries)[Count])
        : entries_(entries) {
        for (std::size_t& at : first_) at = Count;
        for (std::size_t i = Count; i-- > 0;)
            if (isLetter(entries[i].name[0])) first_[entries[i].name[0] - u'a'] = i;
    }

    // Whether the names of each letter are together, as `find` needs.
    constexpr bool grouped() const {
        // Where the letter changes, this entry must be the first with its letter. In the order a,
        // b, a the third entry fails, since the first one already stands for that letter.
        for (std::size_t i = 1; i < Count; ++i) {
            char16_t letter = entries_[i].name[0];
            if (!isLetter(letter) ||
                (letter != entries_[i - 1].name[0] && first_[letter - u'a'] != i))
                return false;
        }
        return Count > 0 && isLetter(entries_[0].name[0]);
    }

    Handler find(const APMPString& name) const {
        std::size_t at = indexOf(name);
        return at < Count ? entries_[at].handler : nullptr;
    }
    // Where the name stands in the table; Count when it does not.
    std::size_t indexOf(const APMPString& name) const {
        // The test also guards the index into first_, which has room for the 26 small letters
        // only. "slice" starts at "search", index 7, and is found at 8; "shift" is compared with
        // the four names in s, and the loop stops at the first name in t.
        if (name.empty() || !isLetter(name[0])) return Count;
        std::u16string_view wanted(name);
        for (std::size_t i = first_[wanted[0] - u'a'];
             i < Count && entries_[i].name[0] == wanted[0]; ++i)
            if (entries_[i].name == wanted) return i;
        return Count;
    }
    Handler at(std::size_t index) const { return entries_[index].handler; }
    APMPBuiltinMethods::Evaluated evaluatedAt(std::size_t index) const {
        return entries_[index].evaluated;
    }
    static constexpr std::size_t size() { return Count; }

  private:
    static constexpr bool isLetter(char16_t c) { return c >= u'a' && c <= u'z'; }
    const NamedHandler<Handler> (&entries_)[Count];
    std::size_t first_[26] = {};
};

constexpr NamedHandler<StringHandler> kStringHandlers[] = {
    {u"charAt", charAt},
    {u"concat", concat},
    {u"hasOwnProperty", hasOwnProperty},
    {u"indexOf", indexOf},
    {u"lastIndexOf", lastIndexOf},
    {u"match", match},
    {u"replace", replace},
    {u"search", search},
    {u"slice", slice},
    {u"split", split},
    {u"substring", substring},
    {u"toLowerCase", changeCase<false, false>},
    {u"toLocaleLowerCase", changeCase<false, true>},
    {u"toUpperCase", changeCase<true, false>},
    {u"toLocaleUpperCase", changeCase<true, true>},
    {u"toString", toString},
    {u"trim", trim},
};

// ---- arrays ----

using Array = std::shared_ptr<APMPArrayValue>;
using ArrayHandler = Ref (*)(const Array&, const List&, const Scope&, Slot&);

Ref indexValue(std::size_t i) {
    return number(static_cast<double>(i));
}

// Visits every element present at the start, in order; `step` answers
// whether to go on.
template <class Step>
void visit(const Array& array, APMPFunctionValue& function, Slot& error, Step step) {
    // The count is taken once, so elements that the function appends are not visited. Each element
    // is read just before its call, so a change the function makes further on is seen.
    std::size_t length = array->count();
    for (std::size_t i = 0; i < length; ++i) {
        Ref element = array->elementAt(i);
        // Holes are skipped, and so are positions that have vanished because the function
        // shortened the array.
        if (!element || element == APMPArrayValue::emptyValue()) continue;
        List arguments{element, indexValue(i), array};
        Ref result = function.invokeWithEvaluatedArguments(arguments, error);
        if (error) return;
        if (!step(i, element, result)) return;
    }
}

APMPFunctionValue* callback(const List& args, Slot& error) {
    if (!APMPCheckArgumentCount(args, 1, error)) return nullptr;
    if (args[0]->kind() != APMPKind::Function) {
        APMPSetError(error, kAPMPErrorArgumentKind);
        return nullptr;
    }
    // The pointer does not own the function. It stays valid while the argument list holds it, so a
    // handler may use it until it returns but must not keep it.
    return static_cast<APMPFunctionValue*>(args[0].get());
}

template <bool Every>
Ref everyOrSome(const Array& array, const List& args, const Scope&, Slot& error) {
    APMPFunctionValue* function = callback(args, error);
    if (!function) return APMPUndefined();
    // The answer for an array with nothing to visit: true for `every`, false for `some`. The first
    // result that differs turns it around and ends the visit, so the function is not called for
    // the rest.
    bool answer = Every;
    visit(array, *function, error, [&](std::size_t, const Ref&, const Ref& result) {
        bool truth = result->booleanValueOrError(error);
        if (error) return false;
        if (truth != Every) {
            answer = !Every;
            return false;
        }
        return true;
    });
    return APMPBool(answer);
}

Ref filter(const Array& array, const List& args, const Scope&, Slot& error) {
    APMPFunctionValue* function = callback(args, error);
    if (!function) return APMPUndefined();
    auto out = APMPArrayValue::make();
    visit(array, *function, error, [&](std::size_t, const Ref& element, const Ref& result) {
        bool truth = result->booleanValueOrError(error);
        if (error) return false;
        // Accepted elements are put one after the other, so holes of the source are gone in the
        // result. An error while appending ends the visit.
        if (truth) out->appendElements({element}, error);
        return !error;
    });
    return out;
}

Ref map(const Array& array, const List& args, const Scope&, Slot& error) {
    APMPFunctionValue* function = callback(args, error);
    if (!function) return APMPUndefined();
    auto out = APMPArrayValue::make();
    visit(array, *function, error, [&](std::size_t i, const Ref&, const Ref& result) {
        // The result goes to the element's own index rather than to the end, so positions stay the
        // same. For an array of 1, a hole and 3, the indices 0 and 2 are written and 1 is not.
        out->setValue(result, indexValue(i), error);
        return !error;
    });
    return out;
}

Ref forEach(const Array& array, const List& args, const Scope&, Slot& error) {
    APMPFunctionValue* function = callback(args, error);
    if (!function) return APMPUndefined();
    visit(array, *function, error, [](std::size_t, const Ref&, const Ref&) { return true; });
    return APMPUndefined();
}

Ref arrayConcat(const Array& array, const List& args, const Scope&, Slot& error) {
    // The arguments are added to a copy, so the array the method is called on stays as it was.
    auto out = array->subarrayWithRange(0, array->count(), error);
    if (!out) return APMPUndefined();
    for (const Ref& arg : args) {
        out->concat(arg, error);
        if (error) return APMPUndefined();
    }
    return out;
}

Ref arrayHasOwnProperty(const Array& array, const List& args, const Scope&, Slot& error) {
    if (!APMPCheckArgumentCount(args, 1, error)) return APMPUndefined();
    APMPString name = args[0]->stringValueOrError(error);
    if (error) return APMPUndefined();
    if (name == u"length") return APMPBool(true);
    bool has = array->hasProperty(args[0], error);
    if (error) return APMPUndefined();
    return APMPBool(has);
}

Ref arrayIndexOf(const Array& array, const List& args, const Scope&, Slot& error) {
    if (!APMPCheckMaximumArgumentCount(args, 2, error)) return APMPUndefined();
    Ref value = args.empty() ? APMPUndefined() : args[0];
    auto length = static_cast<double>(array->count());
    double start = 0;
    if (args.size() > 1) {
        start = truncated(args[1], error);
        if (error) return APMPUndefined();
        // Ends the call before a start past the end, or infinite, could be cast to an integer.
        // Negative starts count from the end: with 5 elements -2 becomes 3, and -9 becomes 0.
        if (start >= length) return number(-1);
        if (start < 0) start = std::max(start + length, 0.0);
    }
    std::int64_t at = array->indexOfValue(value, static_cast<std::uint64_t>(start), error);
    if (error) return APMPUndefined();
    return number(static_cast<double>(at));
}

Ref arrayLastIndexOf(const Array& array, const List& args, const Scope&, Slot& error) {
    if (!APMPCheckMaximumArgumentCount(args, 2, error)) return APMPUndefined();
    Ref value = args.empty() ? APMPUndefined() : args[0];
    auto length = static_cast<double>(array->count());
    double start = length - 1;
    if (args.size() > 1) {
        double d = args[1]->doubleValueOrError(error);
        if (error) return APMPUndefined();
        // NaN keeps the default, the last element. A negative position counts from the end, and
        // one still negative after that finds nothing: with 4 elements -1 becomes 3, while -9
        // becomes -5 and the answer is -1.
        if (!std::isnan(d)) {
            start = APMPToInteger(d);
            if (start < 0) start += length;
        }
    }
    if (start < 0) return number(-1);
    start = std::min(start, length - 1);
    std::int64_t at = array->lastIndexOfValue(value, static_cast<std::uint64_t>(start), error);
    if (error) return APMPUndefined();
    return number(static_cast<double>(at));
}

Ref join(const Array& array, const List& args, const Scope&, Slot& error) {
    if (!APMPCheckMaximumArgumentCount(args, 1, error)) return APMPUndefined();
    APMPString separator = u",";
    if (!args.empty()) {
        // Undefined and null mean no separator at all, so 1 and 2 joined with null read "12". A
        // missing argument leaves the comma.
        if (args[0]->kind() == APMPKind::Undefined || args[0]->kind() == APMPKind::Null)
            separator.clear();
        else
            separator = args[0]->stringValueOrError(error);
        if (error) return APMPUndefined();
    }
    APMPString joined = array->stringValueWithSeparator(separator, error);
    if (error) return APMPUndefined();
    return APMPStringValue::make(std::move(joined));
}

// The body of `pop` in the form where values are held in place. It has to test the argument count
// itself, because callers that get it through APMPBuiltinMethods::evaluated do not pass through
// `pop`.
bool popHeld(const Ref& array, APMPEvaluated*, std::size_t count, Slot& error,
             APMPEvaluated& last) {
    if (count != 0) {
        APMPSetError(error, kAPMPErrorArgumentCount);
        return false;
    }
    static_cast<APMPArrayValue&>(*array).removeLastInto(last);
    return true;
}

Ref pop(const Array& array, const List& args, const Scope&, Slot& error) {
    APMPEvaluated last;
    if (!popHeld(array, nullptr, args.size(), error, last)) return APMPUndefined();
    return last.takeBoxed();
}

Ref shift(const Array& array, const List& args, const Scope&, Slot& error) {
    if (!APMPCheckArgumentCount(args, 0, error)) return APMPUndefined();
    Ref first = array->removeFirstElement();
    // A hole at the front comes back as the array's own mark for an empty place. Script code must
    // not get hold of that mark, so it becomes undefined.
    return first == APMPArrayValue::emptyValue() ? APMPUndefined() : first;
}

Ref push(const Array& array, const List& args, const Scope&, Slot& error) {
    std::size_t count = array->appendElements(args, error);
    if (error) return APMPUndefined();
    return number(static_cast<double>(count));
}

// Does for held arguments what `push` does for a list of values. The two stand in the same table
// entry, so a change to what one of them returns has to be made in the other.
bool pushHeld(const Ref& array, APMPEvaluated* args, std::size_t count, Slot& error,
              APMPEvaluated& result) {
    std::size_t total = static_cast<APMPArrayValue&>(*array).appendEvaluated(args, count, error);
    if (error) return false;
    result.setNumber(static_cast<double>(total));
    return true;
}

Ref unshift(const Array& array, const List& args, const Scope&, Slot& error) {
    std::size_t count = array->prependElements(args, error);
    if (error) return APMPUndefined();
    return number(static_cast<double>(count));
}

Ref reverse(const Array& array, const List& args, const Scope&, Slot& error) {
    if (!APMPCheckArgumentCount(args, 0, error)) return APMPUndefined();
    array->reverse();
    return array;
}

// One body for both directions: the sign of the step and the starting index are all that differ.
// The range test checks both ends, so it stops either way.
template <bool Right>
Ref reduce(const Array& array, const List& args, const Scope&, Slot& error) {
    if (args.empty() || args.size() > 2) return fail(error, kAPMPErrorArgumentCount);
    if (args[0]->kind() != APMPKind::Function) return fail(error, kAPMPErrorArgumentKind);
    if (args.size() > 1 && args[1]->kind() == APMPKind::Control)
        return fail(error, kAPMPErrorArgumentKind);
    auto& function = static_cast<APMPFunctionValue&>(*args[0]);
    // Signed, because going right to left the index ends at -1. Like `visit`, the loop keeps to
    // the length found at the start.
    auto length = static_cast<std::int64_t>(array->count());
    std::int64_t i = Right ? length - 1 : 0;
    const std::int64_t stepBy = Right ? -1 : 1;
    auto inRange = [&](std::int64_t k) { return k >= 0 && k < length; };
    auto present = [&](std::int64_t k) {
        Ref element = array->elementAt(static_cast<std::size_t>(k));
        return element && element != APMPArrayValue::emptyValue();
    };
    Ref accumulator;
    if (args.size() > 1) {
        // Without a start value the first element present, seen in the direction of travel, takes
        // its place and the function is not called for it. From the right over 5, a hole and 7,
        // the accumulator is 7 and the only call gets 7, 5 and index 0. A single element is
        // returned without any call.
        accumulator = args[1];
    } else {
        while (inRange(i) && !present(i)) i += stepBy;
        if (!inRange(i)) return fail(error, kAPMPErrorReduceEmpty);
        accumulator = array->elementAt(static_cast<std::size_t>(i));
        i += stepBy;
    }
    for (; inRange(i); i += stepBy) {
        // Asked anew in each round, because the function may have removed elements in the
        // meantime.
        if (!present(i)) continue;
        List arguments{accumulator, array->elementAt(static_cast<std::size_t>(i)),
                       indexValue(static_cast<std::size_t>(i)), array};
        accumulator = function.invokeWithEvaluatedArguments(arguments, error);
        if (error) return APMPUndefined();
    }
    return accumulator;
}

Ref arraySlice(const Array& array, const List& args, const Scope&, Slot& error) {
    auto length = static_cast<double>(array->count());
    auto positions = positionArguments(args, length, error);
    if (!positions) return APMPUndefined();
    double start = relative(positions->start, length);
    // The end is kept from falling below the start, so the count is never negative: slice(3, 1) on
    // 5 elements takes 0 elements from 3. The start is at most the length, as the clamp requires
    // of its bounds.
    double end = std::clamp(relative(positions->end, length), start, length);
    auto out = array->subarrayWithRange(static_cast<std::uint64_t>(start),
                                        static_cast<std::uint64_t>(end - start), error);
    return out ? Ref(out) : APMPUndefined();
}

Ref sort(const Array& array, const List& args, const Scope& scope, Slot& error) {
    if (!APMPCheckMaximumArgumentCount(args, 1, error)) return APMPUndefined();
    // Returns before the argument's kind is looked at, so sorting an array of one element with
    // something other than a function stores no error.
    if (array->count() <= 1) return array;
    if (!args.empty() && args[0]->kind() != APMPKind::Function) {
        APMPSetError(error, kAPMPErrorArgumentKind);
        return array;
    }
    array->sortUsingFunctionValue(args.empty() ? nullptr : args[0], scope, error);
    return array;
}

Ref splice(const Array& array, const List& args, const Scope&, Slot& error) {
    // Without arguments nothing is removed and the result is a new empty array. With a start
    // alone, everything from there on is removed.
    if (args.empty()) return APMPArrayValue::make();
    auto length = static_cast<double>(array->count());
    double start = truncated(args[0], error);
    if (error) return APMPUndefined();
    start = relative(start, length);
    double deleteCount = length - start;
    if (args.size() > 1) {
        deleteCount = truncated(args[1], error);
        if (error) return APMPUndefined();
        // Limits the count to what is there. With 5 elements, splice(-2, 1, x) starts at 3,
        // removes one of the two that remain and puts x in its place.
        deleteCount = std::clamp(deleteCount, 0.0, length - start);
    }
    // The values to insert begin at the third argument. With fewer arguments the range must be
    // empty, since moving two past the beginning would leave the list.
    List values(args.size() > 2 ? args.begin() + 2 : args.end(), args.end());
    List removed = array->spliceFrom(static_cast<std::int64_t>(start),
                                     static_cast<std::int64_t>(deleteCount), values, error);
    if (error) return APMPUndefined();
    auto out = APMPArrayValue::make(std::move(removed), error);
    return out ? Ref(out) : APMPUndefined();
}

Ref arrayToString(const Array& array, const List& args, const Scope&, Slot& error) {
    if (!APMPCheckArgumentCount(args, 0, error)) return APMPUndefined();
    APMPString joined = array->stringValueOrError(error);
    if (error) return APMPUndefined();
    return APMPStringValue::make(std::move(joined));
}

constexpr NamedHandler<ArrayHandler> kArrayHandlers[] = {
    {u"concat", arrayConcat},
    {u"every", everyOrSome<true>},
    {u"filter", filter},
    {u"forEach", forEach},
    {u"hasOwnProperty", arrayHasOwnProperty},
    {u"indexOf", arrayIndexOf},
    {u"join", join},
    {u"lastIndexOf", arrayLastIndexOf},
    {u"map", map},
    {u"pop", pop, popHeld},
    {u"push", push, pushHeld},
    {u"reduce", reduce<false>},
    {u"reduceRight", reduce<true>},
    {u"reverse", reverse},
    {u"shift", shift},
    {u"slice", arraySlice},
    {u"some", everyOrSome<false>},
    {u"sort", sort},
    {u"splice", splice},
    {u"toString", arrayToString},
    {u"unshift", unshift},
};

constexpr HandlerTable kStringMethods(kStringHandlers);
constexpr HandlerTable kArrayMethods(kArrayHandlers);
// An entry added away from its letter's group would never be found by name. This stops the build
// instead.
static_assert(kStringMethods.grouped() && kArrayMethods.grouped());

}  // namespace

// ---- compiled regular expressions ----

void APMPRegexCache::Closer::operator()(URegularExpression* regex) const {
    // The second half gives back the bytes that came with this matcher. For one that the cache has
    // taken over the figure is 0, because held_ counts them then.
    uregex_close(regex);
    APMPReleaseBytes(bytes);
}

APMPRegexCache::APMPRegexCache() {
    entries_.reserve(kEntries);
}

APMPRegexCache::~APMPRegexCache() = default;

APMPRegexCache::Matcher APMPRegexCache::compile(const APMPString& pattern, APMPErrorSlot& error) {
    // Memory and work are both claimed before ICU sees the pattern. A null result with an empty
    // slot therefore means that ICU refused the pattern, and firstMatch relies on that difference
    // to store the syntax error.
    const std::int64_t bytes = bytesOf(pattern);
    if (!APMPReserveBytes(bytes, error) ||
        !APMPChargeWork(kCompileWorkPerUnit * static_cast<std::int64_t>(pattern.size()), error))
        return nullptr;
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError{};
    URegularExpression* regex =
        uregex_open(reinterpret_cast<const UChar*>(pattern.data()),
                    static_cast<int32_t>(pattern.size()), 0, &parseError, &status);
    if (U_FAILURE(status)) {
        uregex_close(regex);
        return nullptr;
    }
    // Counted only now that there is a matcher whose Closer will release the same figure. The
    // returns above leave nothing to release.
    APMPAddBytes(bytes);
    return Matcher(regex, Closer(bytes));
}

APMPRegexCache::Matcher APMPRegexCache::matcher(const APMPString& pattern, APMPErrorSlot& error) {
    // Long patterns are not kept. They are compiled for each use, and their bytes are given back
    // when the caller's matcher goes.
    if (pattern.size() > kLongestPattern) return compile(pattern, error);
    auto found = std::find_if(entries_.begin(), entries_.end(),
                              [&](const Entry& entry) { return entry.pattern == pattern; });
    if (found == entries_.end()) {
        Matcher compiled = compile(pattern, error);
        if (!compiled) return nullptr;
        // Full: the entry used longest ago makes room, so there are never more than kEntries. Its
        // bytes are worked out before the erase, while its pattern still exists. The linear scans
        // suit a list this small.
        if (entries_.size() == kEntries) {
            auto oldest = std::min_element(
                entries_.begin(), entries_.end(),
                [](const Entry& a, const Entry& b) { return a.lastUse < b.lastUse; });
            held_.release(bytesOf(oldest->pattern));
            entries_.erase(oldest);
        }
        // Kept, its bytes are the cache's from now on.
        std::int64_t bytes = std::exchange(compiled.get_deleter().bytes, 0);
        held_.add(bytes);
        APMPReleaseBytes(bytes);
        entries_.push_back({pattern, std::move(compiled), 0});
        found = entries_.end() - 1;
    }
    // A running number rather than a clock. A new entry starts at 0 and gets its number here as
    // well, so it is not the next to go.
    found->lastUse = ++uses_;
    UErrorCode status = U_ZERO_ERROR;
    // The caller gets a clone, so the text, the time limit and the callback with its pointer to an
    // error slot never end up in the cached matcher. Two matches of one pattern can also be under
    // way at once.
    Matcher copy(uregex_clone(found->compiled.get(), &status));
    if (U_FAILURE(status)) return compile(pattern, error);
    return copy;
}

namespace {

// The list a method's arguments are evaluated into, lent while it runs and
// kept for the next call: a method call makes none. A method that calls
// another is lent a list of its own.
class LentList {
  public:
    LentList() {
        // Taken out of the spare lists, not just borrowed, so a method called while this one runs
        // finds another list or starts an empty one.
        if (!spare().empty()) {
            list_ = std::move(spare().back());
            spare().pop_back();
        }
    }
    ~LentList() {
        // Emptied before it is stored, so the argument values are let go as soon as the method is
        // done; only the room is kept.
        list_.clear();
        if (spare().size() < kKept && list_.capacity() <= kLongest)
            spare().push_back(std::move(list_));
    }
    LentList(const LentList&) = delete;
    LentList& operator=(const LentList&) = delete;
    APMPValueList& values() { return list_; }

  private:
    // Bounds what a thread keeps: at most 8 lists with room for no more than 16 values each. A
    // list that grew longer is freed with its owner.
    static constexpr std::size_t kKept = 8, kLongest = 16;
    static std::vector<APMPValueList>& spare() {
        thread_local std::vector<APMPValueList> lists;
        return lists;
    }
    APMPValueList list_;
};

// The method `name` names in `methods`, called on `target` with its
// arguments evaluated; fails with kAPMPErrorNoMethod before evaluating
// them when there is none.
template <class Handler, std::size_t Count, class Target>
APMPValueRef callMethod(const HandlerTable<Handler, Count>& methods, const APMPString& name,
                        const Target& target, const APMPValueList& arguments,
                        const APMPScopeRef& scope, APMPErrorSlot& error) {
    // Looked up first, because evaluating arguments can run script code, and none of it should run
    // for a name that does not exist.
    Handler handler = methods.find(name);
    if (!handler) return fail(error, kAPMPErrorNoMethod);
    LentList values;
    APMPEvaluateArgumentsInto(arguments, scope, error, values.values());
    if (error) return APMPUndefined();
    return handler(target, values.values(), scope, error);
}

}  // namespace

APMPValueRef APMPStringCommandEvaluator::evaluateCommand(const APMPString& name,
                                                         const APMPString& string,
                                                         const APMPValueList& arguments,
                                                         const APMPScopeRef& scope,
                                                         APMPErrorSlot& error) {
    return callMethod(kStringMethods, name, string, arguments, scope, error);
}

// Texts' methods first, then arrays'.
int APMPBuiltinMethods::find(const APMPValueRef& target, const APMPString& name) {
    std::size_t at;
    switch (target->kind()) {
        case APMPKind::String:
            at = kStringMethods.indexOf(name);
            return at < kStringMethods.size() ? static_cast<int>(at) : -1;
        case APMPKind::Array:
            // A function the array holds under the name is called instead.
            if (static_cast<const APMPArrayValue&>(*target).propertyMap.find(name)) return -1;
            at = kArrayMethods.indexOf(name);
            // Array methods are numbered after the string ones. With 17 string methods, pop at
            // index 9 gets number 26. The numbers follow the order of the tables, so `find`,
            // `apply` and `evaluated` must agree on this sum.
            return at < kArrayMethods.size() ? static_cast<int>(kStringMethods.size() + at) : -1;
        default:
            return -1;
    }
}

APMPValueRef APMPBuiltinMethods::apply(int method, const APMPValueRef& target,
                                       const APMPValueList& values, const APMPScopeRef& scope,
                                       APMPErrorSlot& error) {
    // The number must come from `find` for a target of the same kind. The casts below trust it and
    // check nothing, and -1 must have been dealt with before.
    auto at = static_cast<std::size_t>(method);
    if (at < kStringMethods.size())
        return kStringMethods.at(at)(static_cast<const APMPStringValue&>(*target).value, values,
                                     scope, error);
    return kArrayMethods.at(at - kStringMethods.size())(
        std::static_pointer_cast<APMPArrayValue>(target), values, scope, error);
}

APMPBuiltinMethods::Evaluated APMPBuiltinMethods::evaluated(int method) {
    // Null tells the caller to use `apply` with a list of values. In these tables only pop and
    // push have the other form.
    auto at = static_cast<std::size_t>(method);
    if (at < kStringMethods.size()) return kStringMethods.evaluatedAt(at);
    return kArrayMethods.evaluatedAt(at - kStringMethods.size());
}

APMPValueRef APMPArrayCommandEvaluator::evaluateCommand(
    const APMPString& name, const std::shared_ptr<APMPArrayValue>& array,
    const APMPValueList& arguments, const APMPScopeRef& scope, APMPErrorSlot& error) {
    return callMethod(kArrayMethods, name, array, arguments, scope, error);
}
