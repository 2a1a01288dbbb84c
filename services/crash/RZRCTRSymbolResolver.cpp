/*
 * Names recorded addresses by carrying them from the crashed process's layout into this one's.
 * loadBinaryImagesFromFile has to come first, since it fills binaryImages_ and without it no
 * address finds an image. updateStackFrame then drives the rest: loadedBinaryImageForPC picks the
 * recorded image, fillInImageDetails finds the same uuid loaded now, and lookUp asks the file's
 * symbol table, then dladdr. tables_ keeps a result per path between calls and is written without
 * a lock.
 */
#include "services/crash/RZRCTRSymbolResolver.h"

#include <dlfcn.h>

#include <filesystem>
#include <map>

#include "services/crash/RZRCTRBinaryImage.h"
#include "services/crash/RZRCTRInternalReport.h"
#include "services/crash/RZRCTRSymbolTable.h"
#include "services/crash/RZRCTRUtilities.h"
#include "services/crash/RZRStackFrame.h"

// A false return leaves the images of an earlier call in place; a readable file replaces them,
// even when no image remains.
bool RZRCTRSymbolResolver::loadBinaryImagesFromFile(const std::string& path) {
    if (path.empty()) return false;
    auto entries = RZRCTRInternalReport::readRZRCTRFileAtPath(path);
    if (!entries) {
        RZRCTRErrorLog("Failed to read binary image file %@", path);
        return false;
    }
    // The images loaded at crash time, by base: a load takes its base over,
    // an unload gives it up unless a later load of another image took it.
    std::map<std::uint64_t, Value> loaded;
    for (const auto& entry : *entries) {
        const Value& load = entry["load"];
        if (load.isDictionary()) {
            const auto base = load["base"].asUInt();
            // Presence is what counts here: a recorded size of 0 is kept, but matches no address
            // later.
            if (base && load["size"].asUInt()) loaded[*base] = load;
            continue;
        }
        const Value& unload = entry["unload"];
        const auto base = unload.isDictionary() ? unload["base"].asUInt() : std::nullopt;
        if (!base) continue;
        const auto found = loaded.find(*base);
        if (found == loaded.end()) continue;
        const auto uuid = unload["uuid"].asString();
        // An unload without a uuid removes whatever sits at its base. With load A, load B and
        // unload A all at 0x1000, B stays.
        if (!uuid || found->second["uuid"].asString() == uuid) loaded.erase(found);
    }
    binaryImages_.clear();
    for (auto& [base, image] : loaded) binaryImages_.push_back(std::move(image));
    return true;
}

std::optional<Dictionary> RZRCTRSymbolResolver::loadedBinaryImageForPC(
    std::uint64_t address) const {
    for (const auto& image : binaryImages_) {
        const auto base = image["base"].asUInt().value_or(0);
        const auto size = image["size"].asUInt().value_or(0);
        // Comparing the difference avoids base + size, which could overflow; testing address >=
        // base first keeps the subtraction from wrapping.
        if (address >= base && address - base < size) return *image.asDictionary();
    }
    return std::nullopt;
}

bool RZRCTRSymbolResolver::fillInImageDetails(ImageDetails* details,
                                              const std::string& uuid) const {
    if (details == nullptr || uuid.empty()) return false;
    RZRCTRBinaryImageDetails loaded;
    if (!RZRCTRBinaryImageFindImageForUUID(uuid.c_str(), &loaded)) return false;
    details->base = loaded.node.baseAddress;
    details->slide = loaded.vmaddr_slide;
    Dl_info info{};
    if (::dladdr(reinterpret_cast<const void*>(loaded.node.baseAddress), &info) != 0 &&
        info.dli_fname != nullptr && *info.dli_fname != '\0') {
        // May stay empty although the call succeeds; updateStackFrame then falls back on the
        // recorded path.
        details->path = info.dli_fname;
    }
    return true;
}

std::optional<RZRCTRSymbolResolver::Found> RZRCTRSymbolResolver::lookUp(std::uint64_t address,
                                                                        const ImageDetails& image) {
    auto [it, inserted] = tables_.try_emplace(image.path);
    // A null table is stored too, so a file that gave no symbols is not opened again.
    if (inserted) it->second = RZRCTRSymbolTable::tableForFile(image.path);
    if (it->second) {
        if (auto symbol = it->second->symbolForAddress(address - image.slide)) {
            return Found{symbol->name, symbol->start + image.slide};
        }
    }
    Dl_info info{};
    if (::dladdr(reinterpret_cast<const void*>(address), &info) == 0 || info.dli_saddr == nullptr ||
        info.dli_sname == nullptr) {
        return std::nullopt;
    }
    return Found{info.dli_sname, reinterpret_cast<std::uintptr_t>(info.dli_saddr)};
}

bool RZRCTRSymbolResolver::updateStackFrame(RZRStackFrame& frame, bool isReturnAddress) {
    const std::uint64_t address = frame.address;
    if (address == 0) return false;
    const auto image = loadedBinaryImageForPC(address);
    if (!image) return false;
    const auto uuid = (*image)["uuid"].asString();
    ImageDetails details;
    if (!uuid || !fillInImageDetails(&details, *uuid)) return false;
    const auto recordedBase = (*image)["base"].asUInt().value_or(0);
    if (details.path.empty()) details.path = (*image)["path"].asString().value_or("");
    // Recorded base 0x7000, address 0x7120 and a present base of 0x9000 give 0x9120.
    const std::uint64_t rebased = address - recordedBase + details.base;

    auto found = lookUp(rebased, details);
    if (!found) return false;
    // A return address right at a function's start belongs to the call at
    // the end of the function before it.
    if (isReturnAddress && found->start == rebased) {
        // Only the lookup moves back; the offset below still counts from rebased.
        found = lookUp(rebased - 2, details);
        if (!found) return false;
    }
    // The frame is written from here on, so each false return above leaves it unchanged.
    frame.symbol = found->name;
    frame.rawSymbol = found->name;
    if (rebased > found->start) frame.offset = rebased - found->start;
    if (auto path = (*image)["path"].asString()) {
        frame.library = std::filesystem::path(*path).filename().string();
    }
    return true;
}

std::shared_ptr<RZRStackFrame> RZRCTRSymbolResolver::frameForAddress(std::uint64_t address) {
    auto frame = RZRStackFrame::stackFrameWithAddress(address);
    // Uses the default isReturnAddress, so a program counter should go through updateStackFrame
    // with false instead.
    return updateStackFrame(*frame) ? frame : nullptr;
}
