/*
 * Checks audience definitions and decides whether an event or a user property satisfies a filter.
 * Control runs from the event and property evaluators to APMEvaluateFilter, which picks a decimal,
 * double or string comparison from the filter and the kind of value. Answers are three-way: true,
 * false, or nullopt when the question could not be decided, and callers must keep the last two
 * apart. The comparison functions validate their filter again, so they do not depend on
 * APMValidateAudience having run. Regular expression searches also draw on a per-thread chain of
 * budget scopes, which a caller opens around the evaluations it wants to bound.
 */
#include "services/measurement/APMFilterEvaluation.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "services/measurement/APMErrors.h"
#include "services/measurement/APMFilterNumberText.h"
#include "services/measurement/APMMonitor.h"
#include "services/measurement/APMNumericUtil.h"
#include "services/measurement/APMRemoteConfig.h"

namespace {

// Field IDs of the filter messages.
namespace evaluated_audience_field {
// The numbers in these namespaces are handed straight to the APMPB accessors, so each has to agree
// with the field layout of its own message. The same number means different fields in different
// messages: 1 is the property filters of an audience but the name of an event filter.
constexpr std::int32_t kID = 0, kPropertyFilters = 1, kEventFilters = 2;
}
namespace evaluated_event_filter_field {
constexpr std::int32_t kFilterID = 0, kEventName = 1, kParameterFilters = 2, kCountFilter = 4,
                       kSessionScoped = 7;
}
namespace evaluated_property_filter_field {
constexpr std::int32_t kFilterID = 0, kPropertyName = 1, kFilter = 2;
}
namespace filter_field {
constexpr std::int32_t kStringFilter = 0, kNumberFilter = 1, kComplement = 2, kParameterName = 3;
}
namespace string_filter_field {
constexpr std::int32_t kMatchType = 0, kExpression = 1, kCaseSensitive = 2, kExpressionList = 3;
}
namespace number_filter_field {
constexpr std::int32_t kComparisonType = 0, kMatchAsFloat = 1, kComparisonValue = 2, kMin = 3,
                       kMax = 4;
}

APMMonitorContext describeMessage(const APMPBMessage& message) {
    return APMMonitorContext(Value(message.description()));
}

// Folds three cases into nullopt: the field is absent, it yields no string, or the string is
// empty. Validation and evaluation can then treat a nameless filter with a single test.
std::optional<std::string> nonEmptyString(const APMPBMessage& message, std::int32_t fieldID) {
    if (!APMPBHasField(&message, fieldID)) return std::nullopt;
    auto text = APMPBGetString(&message, fieldID);
    if (!text || text->empty()) return std::nullopt;
    return text;
}

// An absent flag counts as false here, so the result does not depend on what the getter returns
// for a field that was not set.
bool presentAndSet(const APMPBMessage& message, std::int32_t fieldID) {
    return APMPBHasField(&message, fieldID) && APMPBGetBool(&message, fieldID);
}

// Returns false in every case, so a validator can fill in the error and leave in one statement.
// The error pointer may be null. The message passed as context is the one whose description ends
// up in the error, which is why callers pass the single filter at fault rather than the whole
// audience where they can.
bool failEvaluation(NSError* error, long long code, const std::string& description,
                    const APMPBMessage& context) {
    if (error) *error = apm_errorWithCode(code, description, context.description());
    return false;
}

// The comparison strings a number filter's type needs, read as exact
// decimals; invalid (logged) when one does not convert.
APMAudienceComparisonValues comparisonValues(const APMPBNumberFilter& filter) {
    APMAudienceComparisonValues values;
    // Starts out valid and is only ever turned to false by the reader below, so one bad bound is
    // enough to spoil the pair whichever of the two it is.
    values.setValid(true);
    // A missing string and one that does not convert are handled alike: both leave the number
    // empty, log the code given and mark the values invalid.
    auto read = [&](std::int32_t fieldID, long long code, const char* text) {
        std::optional<APMDecimalNumber> number;
        if (auto string = APMPBGetString(&filter, fieldID))
            number = APMDecimalNumberFromString(*string);
        if (!number) {
            APMMonitor::shared().logWithLevel(1, code, text, describeMessage(filter));
            values.setValid(false);
        }
        return number;
    };
    if (APMPBGetInt32(&filter, number_filter_field::kComparisonType) ==
        APMNumberComparisonTypeBetween) {
        // Both bounds are read even when the first fails, so a filter with two bad bounds logs
        // 8004 and 8005 in one pass.
        values.setMinComparisonValue(read(number_filter_field::kMin, 8004,
                                          "Number filter min comparison value is not a number"));
        values.setMaxComparisonValue(read(number_filter_field::kMax, 8005,
                                          "Number filter max comparison value is not a number"));
    } else {
        values.setComparisonValue(read(number_filter_field::kComparisonValue, 8002,
                                       "Number filter comparison value is not a number"));
    }
    return values;
}

// A comparison string as a double.
std::optional<double> parseDouble(const std::optional<std::string>& text) {
    // Missing text gives the same nullopt as text that does not convert, so callers need a single
    // check.
    if (!text) return std::nullopt;
    return APMFilterDoubleFromText(*text);
}

// Moves by neighbouring representable doubles, not by a fixed amount, so the distance grows with
// the size of the value. Two steps below 1.0 is 1 - 2^-52, while two steps below 1e16 is already a
// difference of 4 or less in whole units.
double stepDown(double value, int steps) {
    for (int i = 0; i < steps; ++i)
        value = std::nextafter(value, -std::numeric_limits<double>::infinity());
    return value;
}

double stepUp(double value, int steps) {
    for (int i = 0; i < steps; ++i)
        value = std::nextafter(value, std::numeric_limits<double>::infinity());
    return value;
}

// Both sides of a comparison must go through this with the same flag, or they would differ by case
// alone. Folding can change the length of a text: "ß" becomes "ss". Bytes that are not valid UTF-8
// turn into replacement characters during the conversion.
icu::UnicodeString folded(const std::string& text, bool caseSensitive) {
    icu::UnicodeString s = icu::UnicodeString::fromUTF8(text);
    if (!caseSensitive) s.foldCase(U_FOLD_CASE_DEFAULT);
    return s;
}

// Exact and in-list comparisons: equal after folding and of equal length.
bool sameText(const std::string& value, const std::string& expression, bool caseSensitive) {
    // The case-sensitive path compares raw bytes and needs no conversion or folding.
    if (caseSensitive) return value == expression;
    // Lengths are taken before folding, in UTF-16 units. "straße" has 6 and "STRASSE" has 7, so
    // they are unequal here although both fold to "strasse". Without this check the pair would
    // count as the same text.
    if (icu::UnicodeString::fromUTF8(value).length() !=
        icu::UnicodeString::fromUTF8(expression).length()) {
        return false;
    }
    return folded(value, false) == folded(expression, false);
}

// ICU reports each whole time unit a match has used.
UBool countUnits(const void* context, int32_t steps) {
    *static_cast<std::int32_t*>(const_cast<void*>(context)) = steps;
    // Returning true tells ICU to go on matching; false would abort the search with an error
    // status.
    return true;
}

// A search anywhere in the string, within the time limit and what the open
// budget scopes allow; a spent budget answers no match.
std::optional<bool> regexSearch(const icu::RegexPattern& pattern, const std::string& string,
                                const APMPBStringFilter& filter) {
    // With no budget scope open, this limit alone bounds the search.
    std::int32_t limit = kAPMRegexTimeLimit;
    if (auto available = APMRegexBudgetScope::available()) {
        if (*available <= 0) {
            // Charging nothing still walks the open scopes, so a scope that was opened with no
            // units gets its one log entry here. A scope that ran dry through an earlier search
            // has already logged and stays quiet.
            APMRegexBudgetScope::charge(0);
            return false;
        }
        limit = std::min(limit, *available);
    }
    // ICU calls do nothing when the status they receive already holds a failure. That lets the
    // time limit, the callback and the search below share one status that is checked once after
    // the search.
    UErrorCode status = U_ZERO_ERROR;
    // The matcher keeps referring to this string instead of copying it, so the input must be a
    // named local that outlives the matcher. Passing a temporary would leave the matcher reading
    // freed memory.
    const icu::UnicodeString input = icu::UnicodeString::fromUTF8(string);
    std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(input, status));
    if (U_FAILURE(status) || !matcher) {
        APMMonitor::shared().logWithLevel(
            1, 9008, "Parsed regex is nil. Audience filter will not be evaluated",
            describeMessage(filter));
        return std::nullopt;
    }
    // ICU takes a limit of 0 as no limit at all, which is one more reason why a spent budget has
    // to return before this point.
    matcher->setTimeLimit(limit, status);
    std::int32_t used = 0;
    matcher->setMatchCallback(countUnits, &used, status);
    const bool found = matcher->find(status);
    // One unit is added because the callback reports only completed units, and a quick search may
    // report none. Under a budget of 10, ten searches that each end within their first unit use it
    // up, and the eleventh answers no match without running. The charge is made before the status
    // is examined, so failed searches are paid for too.
    APMRegexBudgetScope::charge(used + 1);
    // A timeout under a limit the budget had shortened is the budget's doing and counts as no
    // match. A timeout under the full limit falls through to the failure below and leaves the
    // filter undecided. This test has to come first, since a timeout is also a failure status.
    if (status == U_REGEX_TIME_OUT && limit < kAPMRegexTimeLimit) return false;
    if (U_FAILURE(status)) {
        APMMonitor::shared().logWithLevel(
            1, 9009,
            "Regular expression evaluation did not finish. Audience filter will "
            "not be evaluated. Filter, error",
            describeMessage(filter), Value(u_errorName(status)));
        return std::nullopt;
    }
    return found;
}

}  // namespace

namespace {
// Head of a linked list of the scopes open on this thread, innermost first, or null when there are
// none. Each thread has its own list, so no locking is needed, and a scope does not limit searches
// made on other threads.
thread_local APMRegexBudgetScope* innermostRegexBudget = nullptr;
}  // namespace

// Remembers the scope that was innermost until now and takes its place. The list holds plain
// pointers to the scopes, so a scope must stay at its address for as long as it is open.
APMRegexBudgetScope::APMRegexBudgetScope(std::int32_t units)
    : units_(units), remaining_(units), outer_(innermostRegexBudget) {
    innermostRegexBudget = this;
}

// Puts the outer scope back as the innermost one. This is only right when scopes close in the
// reverse order of opening and on the thread that opened them, as local variables do.
APMRegexBudgetScope::~APMRegexBudgetScope() {
    innermostRegexBudget = outer_;
}

// The tightest scope decides: with 3 units left in an outer scope and 10 in an inner one, the
// answer is 3. nullopt means that no scope is open, which is different from 0, a spent budget.
std::optional<std::int32_t> APMRegexBudgetScope::available() {
    std::optional<std::int32_t> least;
    for (auto* scope = innermostRegexBudget; scope; scope = scope->outer_)
        least = std::min(least.value_or(scope->remaining_), scope->remaining_);
    return least;
}

// Takes the units from every open scope, because work done inside an inner scope is also work done
// inside the ones around it. What remains is held at 0, so an overrun does not carry over as a
// debt.
void APMRegexBudgetScope::charge(std::int32_t units) {
    for (auto* scope = innermostRegexBudget; scope; scope = scope->outer_) {
        scope->remaining_ = std::max(0, scope->remaining_ - units);
        // Moves on to the next outer scope instead of leaving the loop; the outer ones must be
        // charged even when this one has units left or has logged before.
        if (scope->remaining_ > 0 || scope->logged_) continue;
        // Keeps the entry to one per scope, however many searches come after the budget is gone.
        scope->logged_ = true;
        APMMonitor::shared().logWithLevel(
            1, 9012,
            "Regular expression budget spent. Further regular expression "
            "filters count as no match. Budget",
            Value(static_cast<long long>(scope->units_)));
    }
}

// Maps long parameter names to their short forms. Several long names can share one short form, as
// "za_error" and "reruzera_error" both give "_err", so the table cannot be turned round into a
// unique reverse lookup. Keys must be unique, since the map keeps only one entry for each.
const std::map<std::string, std::string>& APMParameterNameAliases() {
    // Built on the first call and kept for the life of the process. Initialisation of a local
    // static is thread-safe, and the table is const, so the returned reference can be read from
    // any thread.
    static const std::map<std::string, std::string> table{
        {"ad_event_id", "_aeid"},
        {"ad_unit_id", "_ai"},
        {"app_in_background", "_aib"},
        {"deferred_analytics_collection", "_dac"},
        {"engagement_time_msec", "_et"},
        {"exposure_time", "_xt"},
        {"reruzera_conversion", "_c"},
        {"reruzera_debug", "_dbg"},
        {"reruzera_error", "_err"},
        {"reruzera_error_length", "_el"},
        {"reruzera_error_value", "_ev"},
        {"reruzera_event_origin", "_o"},
        {"reruzera_feature_rollouts", "_ffr"},
        {"reruzera_previous_class", "_pc"},
        {"reruzera_previous_id", "_pi"},
        {"reruzera_previous_screen", "_pn"},
        {"reruzera_realtime", "_r"},
        {"reruzera_screen", "_sn"},
        {"reruzera_screen_class", "_sc"},
        {"reruzera_screen_id", "_si"},
        {"za_conversion", "_c"},
        {"za_debug", "_dbg"},
        {"za_dedupe_id", "_did"},
        {"za_error", "_err"},
        {"za_error_length", "_el"},
        {"za_error_value", "_ev"},
        {"za_event_id", "_eid"},
        {"za_event_name", "_en"},
        {"za_event_origin", "_o"},
        {"za_extra_params_ct", "_epc"},
        {"za_group_name", "_gn"},
        {"za_index", "_i"},
        {"za_list_length", "_ll"},
        {"za_previous_class", "_pc"},
        {"za_previous_id", "_pi"},
        {"za_previous_screen", "_pn"},
        {"za_realtime", "_r"},
        {"za_screen", "_sn"},
        {"za_screen_class", "_sc"},
        {"za_screen_id", "_si"},
        {"message_id", "_nmid"},
        {"message_name", "_nmn"},
        {"message_time", "_nmt"},
        {"message_tracking_id", "_nmtid"},
        {"message_type", "_nmc"},
        {"message_device_time", "_ndt"},
        {"previous_app_version", "_pv"},
        {"previous_first_open_count", "_pfo"},
        {"previous_ruv_app_id", "_pruv"},
        {"previous_os_version", "_po"},
        {"session_id", "_sid"},
        {"session_number", "_sno"},
        {"topic", "_nt"},
        {"update_with_analytics", "_uwa"},
    };
    return table;
}

// ---- validation ----

bool APMIsValidNumberFilter(const APMPBNumberFilter& filter) {
    using namespace number_filter_field;
    // An absent type is reported separately (8006) from a type that is present but set to unknown
    // (8007) or to a number outside the known ones (8011).
    if (!APMPBHasField(&filter, kComparisonType)) {
        APMMonitor::shared().logWithLevel(1, 8006, "Number filter has no comparison type",
                                          describeMessage(filter));
        return false;
    }
    // Asks for both a present field and text that reads as a decimal number, so a value the getter
    // might supply for an unset field does not pass.
    auto decimalAt = [&](std::int32_t fieldID) {
        auto text = APMPBGetString(&filter, fieldID);
        return APMPBHasField(&filter, fieldID) && text && APMIsDecimalNumberString(*text);
    };
    switch (APMPBGetInt32(&filter, kComparisonType)) {
        // These three types use the single comparison value and ignore the min and max fields; the
        // between type does the reverse.
        case APMNumberComparisonTypeLessThan:
        case APMNumberComparisonTypeGreaterThan:
        case APMNumberComparisonTypeEqual:
            if (!decimalAt(kComparisonValue)) {
                APMMonitor::shared().logWithLevel(
                    1, 8008, "Numeric filter does not have a valid comparison value. Filter",
                    describeMessage(filter));
                return false;
            }
            return true;
        case APMNumberComparisonTypeBetween: {
            // Collected in a flag instead of returning at once, so that a filter with two bad
            // bounds logs both.
            bool valid = true;
            if (!decimalAt(kMin)) {
                APMMonitor::shared().logWithLevel(
                    1, 8009, "Numeric filter does not have a valid min comparison value. Filter",
                    describeMessage(filter));
                valid = false;
            }
            if (!decimalAt(kMax)) {
                APMMonitor::shared().logWithLevel(
                    1, 8010, "Numeric filter does not have a valid max comparison value. Filter",
                    describeMessage(filter));
                valid = false;
            }
            return valid;
        }
        case APMNumberComparisonTypeUnknown:
            APMMonitor::shared().logWithLevel(1, 8007, "Number filter has unknown comparison type",
                                              describeMessage(filter));
            return false;
        default:
            APMMonitor::shared().logWithLevel(1, 8011,
                                              "Number filter has a real unknown comparison type",
                                              describeMessage(filter));
            return false;
    }
}

// Checks that the filter has what its match type needs. For a regular expression the check is to
// compile it, and the result is handed out through `compiled` so that the caller need not compile
// again. `compiled` may be null, and it is written only when a pattern was compiled successfully;
// for other match types and on failure it stays as it was.
bool APMIsValidStringFilter(const APMPBStringFilter& filter, APMCompiledRegex* compiled) {
    using namespace string_filter_field;
    if (!APMPBHasField(&filter, kMatchType)) {
        APMMonitor::shared().logWithLevel(1, 9000, "String filter has no match type",
                                          describeMessage(filter));
        return false;
    }
    const std::int32_t type = APMPBGetInt32(&filter, kMatchType);
    // Handled before the expression check because a list filter needs only its list and may have
    // no single expression.
    if (type == APMStringMatchTypeInList) {
        auto list = APMPBGetArray(&filter, kExpressionList, kAPMPBStringClass);
        if (!list || list->empty()) {
            APMMonitor::shared().logWithLevel(1, 9003, "String filter has no expression list",
                                              describeMessage(filter));
            return false;
        }
        return true;
    }
    if (type == APMStringMatchTypeUnknown) {
        APMMonitor::shared().logWithLevel(1, 9001, "String filter has unknown match type",
                                          describeMessage(filter));
        return false;
    }
    auto expression =
        APMPBHasField(&filter, kExpression) ? APMPBGetString(&filter, kExpression) : std::nullopt;
    // Only a missing expression is refused here; whether it is empty is not tested.
    if (!expression) {
        APMMonitor::shared().logWithLevel(1, 9002, "String filter has no expression",
                                          describeMessage(filter));
        return false;
    }
    // Every type other than regex is done at this point, and that includes numbers outside the
    // known types. Such a filter passes validation if it has an expression, and
    // APMEvaluateStringFilter later answers false for it.
    if (type != APMStringMatchTypeRegex) return true;
    const bool caseSensitive = presentAndSet(filter, kCaseSensitive);
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError{};
    // Case is ignored unless the filter sets its case-sensitive flag, the same default as in the
    // plain text comparisons.
    std::shared_ptr<icu::RegexPattern> pattern(icu::RegexPattern::compile(
        icu::UnicodeString::fromUTF8(*expression), caseSensitive ? 0 : UREGEX_CASE_INSENSITIVE,
        parseError, status));
    if (U_FAILURE(status) || !pattern) {
        APMMonitor::shared().logWithLevel(1, 9004, "Unable to parse regular expression",
                                          describeMessage(filter), Value(u_errorName(status)));
        return false;
    }
    if (compiled) *compiled = std::move(pattern);
    return true;
}

// Stops at the first problem and describes it in `error`, which may be null. Error code 9 stands
// for the audience itself, 10 for an event filter and 11 for a property filter. The set of
// accepted IDs is only read, so a caller checking several audiences has to add each accepted ID
// itself for duplicates to be noticed.
bool APMValidateAudience(const APMPBAudience& audience,
                         const std::set<std::int32_t>& acceptedAudienceIDs, NSError* error) {
    // Both limits come from the same configuration object and are read once, so all filters of the
    // audience are held to the same numbers.
    auto config = APMRemoteConfig::current();
    const int maxFilters = config->maxFiltersPerAudience();
    const int maxParameters = config->maxParametersPerFilter();

    if (!APMPBHasField(&audience, evaluated_audience_field::kID)) {
        return failEvaluation(error, 9, "Missing audience ID", audience);
    }
    const std::int32_t audienceID = APMPBGetInt32(&audience, evaluated_audience_field::kID);
    // 0 is a legal audience ID; only values below it are refused.
    if (audienceID < 0) return failEvaluation(error, 9, "Audience ID is negative", audience);
    if (acceptedAudienceIDs.count(audienceID)) {
        return failEvaluation(error, 9, "Duplicate audience ID", audience);
    }
    // One of the two arrays is enough. Arrays that are present but empty get past this test and
    // are caught by the count check below.
    if (!APMPBHasField(&audience, evaluated_audience_field::kEventFilters) &&
        !APMPBHasField(&audience, evaluated_audience_field::kPropertyFilters)) {
        return failEvaluation(error, 9, "Audience missing filters arrays", audience);
    }
    const auto eventFilters =
        APMPBGetArray<APMPBEventFilter>(&audience, evaluated_audience_field::kEventFilters);
    const auto propertyFilters =
        APMPBGetArray<APMPBPropertyFilter>(&audience, evaluated_audience_field::kPropertyFilters);
    // The maximum applies to both kinds together: with a limit of 5, three event filters and three
    // property filters are one too many.
    const std::size_t filterCount = eventFilters.size() + propertyFilters.size();
    if (filterCount < 1 || filterCount > static_cast<std::size_t>(maxFilters)) {
        return failEvaluation(error, 9, "Audience filter count out of range", audience);
    }

    // Shared by both loops, so an ID must be unique across the whole audience. A property filter
    // with ID 2 is refused if an event filter already has ID 2.
    std::set<std::int32_t> filterIDs;
    for (const auto& filter : eventFilters) {
        using namespace evaluated_event_filter_field;
        if (!nonEmptyString(*filter, kEventName)) {
            return failEvaluation(error, 10, "Event filter missing event name", *filter);
        }
        if (!APMPBHasField(filter.get(), kFilterID)) {
            return failEvaluation(error, 10, "Missing event filter ID", *filter);
        }
        const std::int32_t filterID = APMPBGetInt32(filter.get(), kFilterID);
        // IDs must lie below the filter limit, not just be unique: with a limit of 5 the legal
        // ones are 0 to 4.
        if (filterID < 0 || filterID >= maxFilters) {
            return failEvaluation(error, 10, "Event filter ID is out of range", *filter);
        }
        if (!filterIDs.insert(filterID).second) {
            return failEvaluation(error, 10, "Duplicate event filter ID", *filter);
        }
        if (APMPBHasField(filter.get(), kCountFilter)) {
            auto count = APMPBGetMessage<APMPBNumberFilter>(filter.get(), kCountFilter);
            // Counts are whole numbers, so a count filter that asks for float matching is refused.
            // This is tested before the general number check to give it an error text of its own.
            if (count && presentAndSet(*count, number_filter_field::kMatchAsFloat)) {
                return failEvaluation(error, 10, "Event filter has float event count filter",
                                      *filter);
            }
            // The field is known to be present here, so a null message means it could not be read
            // as a number filter, and that is refused like an invalid one.
            if (!count || !APMIsValidNumberFilter(*count)) {
                return failEvaluation(error, 10, "Event filter has invalid event count filter",
                                      *filter);
            }
        }
        const auto parameterFilters = APMPBGetArray<APMPBFilter>(filter.get(), kParameterFilters);
        // There is only an upper bound, because an event filter without parameter filters is legal
        // and matches on name and count alone.
        if (parameterFilters.size() > static_cast<std::size_t>(maxParameters)) {
            return failEvaluation(error, 10, "Event filter parameters filters count out of range",
                                  *filter);
        }
        for (const auto& parameter : parameterFilters) {
            if (!nonEmptyString(*parameter, filter_field::kParameterName)) {
                return failEvaluation(error, 10, "Event filter missing parameter name", *filter);
            }
            const bool hasNumber = APMPBHasField(parameter.get(), filter_field::kNumberFilter);
            const bool hasString = APMPBHasField(parameter.get(), filter_field::kStringFilter);
            // Equal flags mean that both filters are present or that neither is; both cases break
            // the rule of exactly one.
            if (hasNumber == hasString) {
                return failEvaluation(
                    error, 10, "Event filter must have exactly one of number or string filter",
                    *filter);
            }
            if (hasNumber) {
                auto number = APMPBGetMessage<APMPBNumberFilter>(parameter.get(),
                                                                 filter_field::kNumberFilter);
                if (!number || !APMIsValidNumberFilter(*number)) {
                    return failEvaluation(error, 10, "Event filter has invalid number filter",
                                          *filter);
                }
            } else {
                auto string = APMPBGetMessage<APMPBStringFilter>(parameter.get(),
                                                                 filter_field::kStringFilter);
                // Called without a place for the compiled pattern, so a regular expression is
                // compiled here purely as a check, and compiled again whenever the filter is
                // evaluated.
                if (!string || !APMIsValidStringFilter(*string)) {
                    return failEvaluation(error, 10, "Event filter has invalid string filter",
                                          *filter);
                }
            }
        }
    }

    // Same rules as for event filters, but a property filter holds one nested filter that is
    // required, and it has no count filter. Its nested filter needs no parameter name, since the
    // property name already says what is compared.
    for (const auto& filter : propertyFilters) {
        using namespace evaluated_property_filter_field;
        if (!nonEmptyString(*filter, kPropertyName)) {
            return failEvaluation(error, 11, "Property filter missing property name", *filter);
        }
        if (!APMPBHasField(filter.get(), kFilterID)) {
            return failEvaluation(error, 11, "Missing property filter ID", *filter);
        }
        const std::int32_t filterID = APMPBGetInt32(filter.get(), kFilterID);
        if (filterID < 0 || filterID >= maxFilters) {
            return failEvaluation(error, 11, "Property filter ID is out of range", *filter);
        }
        if (!filterIDs.insert(filterID).second) {
            return failEvaluation(error, 11, "Duplicate property filter ID", *filter);
        }
        auto inner = APMPBHasField(filter.get(), kFilter)
                         ? APMPBGetMessage<APMPBFilter>(filter.get(), kFilter)
                         : nullptr;
        if (!inner) return failEvaluation(error, 11, "Property filter has no filter", *filter);
        const bool hasNumber = APMPBHasField(inner.get(), filter_field::kNumberFilter);
        const bool hasString = APMPBHasField(inner.get(), filter_field::kStringFilter);
        if (hasNumber == hasString) {
            return failEvaluation(
                error, 11, "Property filter must have exactly one of number or string filter",
                *filter);
        }
        if (hasNumber) {
            auto number =
                APMPBGetMessage<APMPBNumberFilter>(inner.get(), filter_field::kNumberFilter);
            if (!number || !APMIsValidNumberFilter(*number)) {
                return failEvaluation(error, 11, "Property filter has invalid number filter",
                                      *filter);
            }
        } else {
            auto string =
                APMPBGetMessage<APMPBStringFilter>(inner.get(), filter_field::kStringFilter);
            if (!string || !APMIsValidStringFilter(*string)) {
                return failEvaluation(error, 11, "Property filter has invalid string filter",
                                      *filter);
            }
        }
    }
    return true;
}

// ---- comparisons ----

std::optional<bool> APMEvaluateNumberFilterWithDecimal(const APMPBNumberFilter& filter,
                                                       const APMDecimalNumber& value) {
    // Validation is repeated because this function can be reached with a filter that never went
    // through APMValidateAudience. It has logged the reason by the time it returns false.
    if (!APMIsValidNumberFilter(filter)) return std::nullopt;
    const APMAudienceComparisonValues values = comparisonValues(filter);
    if (!values.valid()) {
        APMMonitor::shared().logWithLevel(
            1, 8015,
            "Parsed decimal number comparison values are not valid. Audience "
            "filter will not be evaluated. Filter",
            describeMessage(filter));
        return std::nullopt;
    }
    // An empty result means that no order exists between the two numbers. It has to stay apart
    // from 0, which means equal.
    auto compare = [&](const std::optional<APMDecimalNumber>& other) {
        return other ? value.compare(*other) : std::nullopt;
    };
    std::optional<int> order, low, high;
    switch (APMPBGetInt32(&filter, number_filter_field::kComparisonType)) {
        case APMNumberComparisonTypeLessThan:
            order = compare(values.comparisonValue());
            // The sign tells how the value stands to the filter's number: a value of 3 against a
            // comparison value of 5 gives a negative order, so less-than holds.
            if (order) return *order < 0;
            break;
        case APMNumberComparisonTypeGreaterThan:
            order = compare(values.comparisonValue());
            if (order) return *order > 0;
            break;
        case APMNumberComparisonTypeEqual:
            order = compare(values.comparisonValue());
            if (order) return *order == 0;
            break;
        case APMNumberComparisonTypeBetween:
            low = compare(values.minComparisonValue());
            high = compare(values.maxComparisonValue());
            // Both ends belong to the range: with min 2 and max 5, the values 2 and 5 match and
            // 5.01 does not.
            if (low && high) return *low >= 0 && *high <= 0;
            break;
        // Validation has refused the types that would land here. A type that is added to the
        // validator but not to this switch would show up as this log entry.
        default:
            APMMonitor::shared().logWithLevel(
                1, 8016,
                "Validated decimal number for number filter has unknown "
                "comparison type. Audience filter will not be evaluated",
                describeMessage(filter));
            return std::nullopt;
    }
    // Only a value that is not a number gets here.
    APMMonitor::shared().logWithLevel(
        1, 8014, "Number filter is invalid. Audience filter will not be evaluated. Filter",
        describeMessage(filter));
    return std::nullopt;
}

// Integers take the decimal path because a double cannot hold all of them: 9007199254740993 would
// become 9007199254740992 and equal its neighbour.
std::optional<bool> APMEvaluateNumberFilterWithInt64(const APMPBNumberFilter& filter,
                                                     std::int64_t value) {
    return APMEvaluateNumberFilterWithDecimal(filter, APMDecimalNumber::fromInt64(value));
}

// Compares in floating point, with the filter's strings converted to doubles first. The filter's
// match-as-float flag is not consulted; the type of the value is what leads here. A NaN passed in
// directly makes each comparison false, but APMEvaluateFilter turns such values away before
// calling.
std::optional<bool> APMEvaluateNumberFilterWithDouble(const APMPBNumberFilter& filter,
                                                      double value) {
    using namespace number_filter_field;
    if (!APMIsValidNumberFilter(filter)) return std::nullopt;
    // Covers comparison text that passed as a decimal number but gives no double.
    auto invalid = [&]() -> std::optional<bool> {
        APMMonitor::shared().logWithLevel(
            1, 8012,
            "Number filter is invalid, the comparison filter is not valid. "
            "Audience filter will not be evaluated",
            describeMessage(filter));
        return std::nullopt;
    };
    const std::int32_t type = APMPBGetInt32(&filter, kComparisonType);
    // Dealt with before the switch because it reads two strings, where the other types read one.
    if (type == APMNumberComparisonTypeBetween) {
        auto low = parseDouble(APMPBGetString(&filter, kMin));
        auto high = parseDouble(APMPBGetString(&filter, kMax));
        if (!low || !high) return invalid();
        // Inclusive at both ends and exact, without the tolerance used for equality below.
        return *low <= value && value <= *high;
    }
    auto comparison = parseDouble(APMPBGetString(&filter, kComparisonValue));
    if (!comparison) return invalid();
    switch (type) {
        case APMNumberComparisonTypeLessThan:
            return value < *comparison;
        case APMNumberComparisonTypeGreaterThan:
            return value > *comparison;
        case APMNumberComparisonTypeEqual:
            // The limits are excluded, so this accepts the comparison value and its direct
            // neighbour on each side, three doubles in all. 0.1 + 0.2 gives 0.30000000000000004,
            // one step above 0.3, and so equals a filter value of 0.3. Less-than and greater-than
            // have no such margin, so the same sum is also greater than 0.3.
            return stepDown(*comparison, 2) < value && value < stepUp(*comparison, 2);
        default:
            APMMonitor::shared().logWithLevel(
                1, 8013,
                "Validated double number filter has unknown comparison type. "
                "Audience filter will not be evaluated",
                describeMessage(filter));
            return std::nullopt;
    }
}

// Tells a missing string, which leaves the filter undecided, from an empty one, which is compared
// like any other text.
std::optional<bool> APMEvaluateStringFilter(const APMPBStringFilter& filter,
                                            const std::optional<std::string>& string) {
    using namespace string_filter_field;
    if (!string) {
        APMMonitor::shared().logWithLevel(
            1, 9005, "Evaluation string is nil. Audience filter will not be evaluated",
            describeMessage(filter));
        return std::nullopt;
    }
    APMCompiledRegex regex;
    // Validates and compiles in one go; for a regex filter the pattern used further down comes
    // from this call.
    if (!APMIsValidStringFilter(filter, &regex)) {
        APMMonitor::shared().logWithLevel(
            1, 9006, "String filter is invalid. Audience filter will not be evaluated",
            describeMessage(filter));
        return std::nullopt;
    }
    const bool caseSensitive = presentAndSet(filter, kCaseSensitive);
    // A list filter may reach this line without an expression, hence the fallback. That branch
    // compares against the list entries and does not use this value.
    const std::string expression = APMPBGetString(&filter, kExpression).value_or("");
    switch (APMPBGetInt32(&filter, kMatchType)) {
        case APMStringMatchTypeRegex:
            if (!regex) {
                APMMonitor::shared().logWithLevel(
                    1, 9008, "Parsed regex is nil. Audience filter will not be evaluated",
                    describeMessage(filter));
                return std::nullopt;
            }
            // The pattern may match anywhere in the string. One that has to cover the whole string
            // needs its own anchors: "abc" is found in "xabcx", "^abc$" is not.
            return regexSearch(*regex, *string, filter);
        case APMStringMatchTypeBeginsWith:
            // Prefix, suffix and substring tests work on folded text without the length check of
            // sameText, so "Straße" begins with "STRASS" when case is ignored.
            return folded(*string, caseSensitive).startsWith(folded(expression, caseSensitive));
        case APMStringMatchTypeEndsWith:
            return folded(*string, caseSensitive).endsWith(folded(expression, caseSensitive));
        case APMStringMatchTypeContains:
            return folded(*string, caseSensitive).indexOf(folded(expression, caseSensitive)) >= 0;
        case APMStringMatchTypeExact:
            return sameText(*string, expression, caseSensitive);
        case APMStringMatchTypeInList: {
            auto list = APMPBGetArray(&filter, kExpressionList, kAPMPBStringClass);
            for (const auto& entry : list.value_or(std::vector<APMPBObject>{})) {
                auto text = entry.value().asString();
                // One equal entry is enough, and entries that are not strings are skipped.
                // Equality follows the same rules as the exact match type, length check included.
                if (text && sameText(*string, *text, caseSensitive)) return true;
            }
            return false;
        }
        case APMStringMatchTypeUnknown:
            APMMonitor::shared().logWithLevel(
                1, 9007,
                "Validated string filter has unknown comparison type. Audience "
                "filter will not be evaluated",
                describeMessage(filter));
            return std::nullopt;
        default:
            // A type number outside the known ones counts as no match, not as undecided, so a
            // complement flag on the enclosing filter can still turn it into a match.
            return false;
    }
}

// ---- filters ----

std::optional<bool> APMEvaluateFilter(const APMPBFilter& filter, const APMValue& value) {
    using namespace filter_field;
    // If both kinds are present the number filter is used and the string filter ignored.
    // APMValidateAudience refuses such filters, but this function can also be called without it.
    const bool hasNumber = APMPBHasField(&filter, kNumberFilter);
    const bool hasString = APMPBHasField(&filter, kStringFilter);
    if (!hasNumber && !hasString) {
        APMMonitor::shared().logWithLevel(
            1, 7000,
            "Filter has neither a number nor string filter. Audience filter will not be evaluated",
            describeMessage(filter));
        return std::nullopt;
    }
    std::optional<bool> outcome;
    if (hasNumber) {
        auto number = APMPBGetMessage<APMPBNumberFilter>(&filter, kNumberFilter);
        if (!number) return std::nullopt;
        // A string can satisfy a number filter if its text is a decimal number. It is compared as
        // a decimal and not as text, so "12.50" equals a comparison value of "12.5".
        if (value.isString()) {
            const std::string text = value.stringValue().value_or("");
            if (!APMIsDecimalNumberString(text)) {
                APMMonitor::shared().logWithLevel(
                    3, 7001,
                    "String value is not a numeric value. Audience filter will "
                    "not be evaluated. Value, filter",
                    Value(text), describeMessage(filter));
                return std::nullopt;
            }
            auto decimal = APMDecimalNumberFromString(text);
            if (!decimal) return std::nullopt;
            outcome = APMEvaluateNumberFilterWithDecimal(*number, *decimal);
        } else if (value.isDouble()) {
            const double d = value.doubleValue();
            // NaN and the infinities are turned away as undecided; compared as they are, they
            // would yield a definite answer that a complement could flip into a match.
            if (!std::isfinite(d)) {
                APMMonitor::shared().logWithLevel(
                    3, 7002,
                    "Value is not within double range. Audience filter will not be evaluated",
                    Value(d));
                return std::nullopt;
            }
            outcome = APMEvaluateNumberFilterWithDouble(*number, d);
        } else if (value.isInt64()) {
            outcome = APMEvaluateNumberFilterWithInt64(*number, value.int64Value());
        } else {
            return std::nullopt;
        }
    } else {
        // There is no conversion in this direction: the number 5 is not turned into "5" for a
        // string filter, and the result is undecided.
        if (!value.isString()) {
            APMMonitor::shared().logWithLevel(
                3, 7003, "Value is not a string. Audience filter will not be evaluated",
                Value(value.description()), describeMessage(filter));
            return std::nullopt;
        }
        auto string = APMPBGetMessage<APMPBStringFilter>(&filter, kStringFilter);
        if (!string) return std::nullopt;
        outcome = APMEvaluateStringFilter(*string, value.stringValue());
    }
    // Only a decided answer is inverted. With a complemented filter for text containing "test",
    // the value "prod" gives true, while a value that could not be compared stays undecided and
    // does not become a match.
    if (outcome && presentAndSet(filter, kComplement)) return !*outcome;
    return outcome;
}

// Joins the conditions of one filter with a logical and: first the event name, then the count,
// then each parameter. The first condition that is not true ends the work, and its answer, false
// or nullopt, is the result.
std::optional<bool> APMEvaluateEventFilter(const APMPBEventFilter* filter,
                                           const std::string& eventName,
                                           const APMEventParameters& parameters,
                                           const std::optional<APMEventAggregates>& aggregates) {
    using namespace evaluated_event_filter_field;
    if (!filter) {
        APMMonitor::shared().logWithLevel(
            1, 7004, "Event filter is nil. Audience filter will not be evaluated");
        return std::nullopt;
    }
    if (eventName.empty()) {
        APMMonitor::shared().logWithLevel(
            1, 7005, "Event name is nil. Audience filter will not be evaluated",
            describeMessage(*filter));
        return std::nullopt;
    }
    auto filterName =
        APMPBHasField(filter, kEventName) ? APMPBGetString(filter, kEventName) : std::nullopt;
    if (!filterName || *filterName != eventName) {
        APMMonitor::shared().logWithLevel(
            1, 7006,
            "Event filter name does not match event name. Audience filter will not be evaluated",
            Value(eventName), describeMessage(*filter));
        return std::nullopt;
    }
    const auto parameterFilters = APMPBGetArray<APMPBFilter>(filter, kParameterFilters);
    const bool hasCountFilter = APMPBHasField(filter, kCountFilter);
    // Without further conditions the matching name is enough.
    if (!hasCountFilter && parameterFilters.empty()) return true;

    if (hasCountFilter) {
        // Aggregates are needed only when there is a count filter, so other filters can be
        // evaluated without them. The name is compared so that the counts of one event are not
        // applied to another.
        if (!aggregates || aggregates->name() != eventName) {
            APMMonitor::shared().logWithLevel(
                1, 7007,
                "Event aggregates name does not match event name. Audience "
                "filter will not be evaluated",
                Value(aggregates ? aggregates->name() : std::string("(null)")), Value(eventName),
                describeMessage(*filter));
            return std::nullopt;
        }
        auto countFilter = APMPBGetMessage<APMPBNumberFilter>(filter, kCountFilter);
        if (!countFilter) return std::nullopt;
        // The session-scoped flag selects which count is compared. With 2 events in the session
        // and 40 in all, a filter for more than 10 is true only when the flag is not set.
        const std::int32_t count = presentAndSet(*filter, kSessionScoped)
                                       ? aggregates->currentSessionCount()
                                       : aggregates->lifetimeCount();
        auto result = APMEvaluateNumberFilterWithInt64(*countFilter, count);
        // An empty optional also differs from true, so this single test passes on both false and
        // undecided.
        if (result != true) return result;
    }

    // Order matters when one condition is false and another undecided: if the false one comes
    // first the result is false, otherwise it is nullopt.
    for (const auto& parameterFilter : parameterFilters) {
        auto name = nonEmptyString(*parameterFilter, filter_field::kParameterName);
        if (!name) {
            APMMonitor::shared().logWithLevel(
                1, 7008,
                "Event filter does not have parameter name. Audience filter "
                "will not be evaluated",
                describeMessage(*filter));
            return std::nullopt;
        }
        // The name is looked up exactly as the filter spells it; no alias is applied here.
        auto found = parameters.find(*name);
        if (found == parameters.end()) {
            APMMonitor::shared().logWithLevel(
                3, 7009,
                "Event does not have parameter required by filter. Audience "
                "filter will not be evaluated",
                Value(*name), describeMessage(*filter));
            return std::nullopt;
        }
        // Stricter than APMEvaluateFilter, which would accept numeric text for a number filter. An
        // event parameter holding the string "12" is therefore undecided against a number filter,
        // while a user property with the same value is compared as 12.
        if (found->second.isString() &&
            !APMPBHasField(parameterFilter.get(), filter_field::kStringFilter)) {
            APMMonitor::shared().logWithLevel(
                3, 7010,
                "Event param is a string and the filter does not have a string "
                "filter. Audience filter will not be evaluated. Event name, "
                "event params, filter",
                Value(eventName), Value(found->second.description()), describeMessage(*filter));
            return std::nullopt;
        }
        auto result = APMEvaluateFilter(*parameterFilter, found->second);
        if (result != true) return result;
    }
    return true;
}

// Checks that filter and property belong together and then leaves the comparison to
// APMEvaluateFilter, whose answer is returned unchanged, complement included. A null filter or a
// missing property is logged and gives nullopt.
std::optional<bool> APMEvaluatePropertyFilter(const APMPBPropertyFilter* filter,
                                              const std::optional<APMUserAttribute>& property) {
    using namespace evaluated_property_filter_field;
    if (!filter) {
        APMMonitor::shared().logWithLevel(
            1, 7011, "Property filter is nil. Audience filter will not be evaluated");
        return std::nullopt;
    }
    if (!property) {
        APMMonitor::shared().logWithLevel(
            1, 7012, "User property is nil. Audience filter will not be evaluated",
            describeMessage(*filter));
        return std::nullopt;
    }
    auto name =
        APMPBHasField(filter, kPropertyName) ? APMPBGetString(filter, kPropertyName) : std::nullopt;
    if (!name || *name != property->name()) {
        APMMonitor::shared().logWithLevel(
            1, 7013,
            "User property name does not match property filter name. Audience filter will not be "
            "evaluated",
            Value(property->name()), describeMessage(*filter));
        return std::nullopt;
    }
    auto inner =
        APMPBHasField(filter, kFilter) ? APMPBGetMessage<APMPBFilter>(filter, kFilter) : nullptr;
    if (!inner) {
        APMMonitor::shared().logWithLevel(
            1, 7014, "Property filter does not have filter. Audience filter will not be evaluated",
            describeMessage(*filter));
        return std::nullopt;
    }
    const APMValue& value = property->value();
    // Checked before the comparison so that the log can name the property; APMEvaluateFilter sees
    // only the value.
    if (!value.isString() && !value.isInt64() && !value.isDouble()) {
        APMMonitor::shared().logWithLevel(
            1, 7015,
            "Unknown user property type. Audience filter will not be evaluated. Property Name",
            Value(property->name()));
        return std::nullopt;
    }
    return APMEvaluateFilter(*inner, value);
}
