/*
 * Builds stack frames and prints them as one line of text. The factories taking an address or only
 * a symbol start from the empty frame and set just their own fields, so isSymbolicated stays
 * false. The description picks its layout from that flag first, then from whether a file name is
 * present.
 */
#include "services/crash/RZRStackFrame.h"

#include <cinttypes>
#include <cstdio>

namespace {

// How an absent string object prints in a description.
std::string described(const std::optional<std::string>& text) {
    return text ? *text : "(null)";
}

// Lower-case digits without prefix or padding: 255 gives "ff". A 64-bit value needs at most 16
// digits and the terminator.
std::string frameHex(std::uint64_t value) {
    char buffer[32];
    std::snprintf(buffer, sizeof(buffer), "%" PRIx64, value);
    return buffer;
}

}  // namespace

RZRStackFrame::RZRStackFrame(const std::string& symbol, const std::string& file, std::uint32_t line)
    : isSymbolicated(true), lineNumber(line), symbol(symbol), fileName(file) {}

std::shared_ptr<RZRStackFrame> RZRStackFrame::stackFrameWithSymbol(const std::string& symbol,
                                                                   const std::string& file,
                                                                   std::uint32_t line) {
    return std::make_shared<RZRStackFrame>(symbol, file, line);
}

std::shared_ptr<RZRStackFrame> RZRStackFrame::stackFrame() {
    return std::make_shared<RZRStackFrame>();
}

std::shared_ptr<RZRStackFrame> RZRStackFrame::stackFrameWithAddress(std::uint64_t address) {
    auto frame = stackFrame();
    frame->address = address;
    return frame;
}

std::shared_ptr<RZRStackFrame> RZRStackFrame::stackFrameWithSymbol(const std::string& symbol) {
    auto frame = stackFrame();
    frame->symbol = symbol;
    frame->rawSymbol = symbol;
    return frame;
}

std::string RZRStackFrame::description() const {
    if (isSymbolicated) {
        return "{" + described(fileName) + " - " + described(symbol) + ":" +
               std::to_string(lineNumber) + "}";
    }
    // A frame made from address 4096 alone prints as "{[0x1000 + 0] (null)}".
    if (!fileName) {
        return "{[0x" + frameHex(address) + " + " + std::to_string(lineNumber) + "] " +
               described(symbol) + "}";
    }
    return "{[0x" + frameHex(address) + "] " + described(fileName) + " - " + described(symbol) +
           ":" + std::to_string(lineNumber) + "}";
}
