/*
 * Every append adds to the end of one string, so callers must append in URL order: base, path
 * segments, then query parameters. The text is parsed only when URL() is called.
 */
#include "services/crash/RZRCTRURLBuilder.h"

#include "platform/foundation/PercentEncoding.h"
#include "services/crash/RZRCTRUtilities.h"

std::shared_ptr<RZRCTRURLBuilder> RZRCTRURLBuilder::URLWithBase(const std::string& base) {
    auto builder = std::make_shared<RZRCTRURLBuilder>();
    builder->appendComponent(base);
    return builder;
}

std::string RZRCTRURLBuilder::escapeString(const std::string& text) {
    // The query-allowed set without the characters that delimit or rewrite
    // query fields.
    return percent::encode(text, "-._~!$'()*,;:@/?");
}

std::string RZRCTRURLBuilder::escapePathSegment(const std::string& text) {
    return percent::encode(text, "-._~!$'()*,;:@");
}

void RZRCTRURLBuilder::appendComponent(const std::string& text) {
    if (text.empty()) {
        RZRCTRErrorLog("URLBuilder parameter component must not be empty");
        return;
    }
    URLString_ += text;
}

void RZRCTRURLBuilder::escapeAndAppendComponent(const std::string& text) {
    appendComponent(escapePathSegment(text));
}

// A null value returns before the counter moves, so the next parameter still gets the "?". The
// name is appended as given; only the value is escaped. With a = 1 and then b = "x&y", the text
// gains "?a=1&b=x%26y".
void RZRCTRURLBuilder::appendValue(const Value& value, const std::string& queryParam) {
    if (value.isNull()) return;
    appendComponent(queryParams_ == 0 ? "?" : "&");
    ++queryParams_;
    appendComponent(queryParam);
    appendComponent("=");
    appendComponent(escapeString(value.isString() ? *value.asString() : value.description()));
}

std::optional<NSURL> RZRCTRURLBuilder::URL() const {
    return NSURL::URLWithString(URLString_);
}
