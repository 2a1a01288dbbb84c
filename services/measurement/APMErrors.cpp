/*
 * Builds the errors that the library hands back through out-parameters. The setters and
 * APMEnsureTrue all end in apm_errorWithCode, which leaves an empty description or context out of
 * the user info. APMMonitorContextsFromErrors later collects the stored contexts from a list of
 * failures.
 */
#include "services/measurement/APMErrors.h"

#include "services/measurement/APMMonitor.h"

NSError apm_errorWithCode(long long code, const std::string& description,
                          const std::string& monitorContext) {
    Dictionary info;
    if (!description.empty()) info.set(NSError::NSLocalizedDescriptionKey, description);
    if (!monitorContext.empty()) info.set(kAPMMonitorContextKey, monitorContext);
    return NSError(kAPMErrorDomain, code, std::move(info));
}

NSError apm_errorWithCode(long long code, const std::string& description) {
    return apm_errorWithCode(code, description, "");
}

void APMSetError(NSError* error, long long code, const std::string& description) {
    if (error) *error = apm_errorWithCode(code, description, "");
}

void APMSetErrorWithMonitorContext(NSError* error, long long code, const std::string& description,
                                   const std::string& monitorContext) {
    if (error) *error = apm_errorWithCode(code, description, monitorContext);
}

bool APMEnsureTrue(bool condition, NSError* error, long long code, const std::string& description) {
    // On success *error is left as it was, so callers must go by the return value and not by the
    // error's content.
    if (condition) return true;
    APMSetError(error, code, description);
    return false;
}

std::string APMMonitorContextsFromErrors(const std::vector<APMMonitorContext>& contexts) {
    std::string joined;
    for (const auto& context : contexts) {
        const NSError* error = context.error();
        if (!error || error->domain != kAPMErrorDomain) continue;
        auto text = error->userInfo[kAPMMonitorContextKey].asString();
        if (!text || text->empty()) continue;
        // The comma depends on the text joined so far, not on the position, so a skipped context
        // leaves no gap: "a", "", "b" gives "a,b".
        if (!joined.empty()) joined += ",";
        joined += *text;
    }
    return joined;
}
