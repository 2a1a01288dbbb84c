/*
 * Keeps a list of installed input sources, with one of them selected, and translates key codes to
 * text through XKB layouts. The default sources are installed on first use by ready(), which the
 * public functions call before they take the lock. Changes are made under the lock and announced
 * by notification after it is released. For a key event, typedCharacters() takes the layout data
 * of the selected source, or of an ASCII capable one if that has none, runs it through
 * UCKeyTranslate() and converts the UTF-16 result to UTF-8.
 */
#include "platform/input/TextInputSources.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/input/InputSourcesTesting.h"
#include "platform/input/Internal.h"
#include "platform/input/XkbLayout.h"
#include "platform/notifications/NSNotificationCenter.h"

// `enabled` starts as the description's value and is the one that counts afterwards. layoutData is
// null for a source without an XKB layout. Both flags change under the lock of InputSourcesState.
struct OpaqueTISInputSource {
    sim::InputSourceDescription description;
    std::shared_ptr<const Value> layoutData;
    bool enabled = false;
    bool selected = false;
};

namespace {

// The layout data: a tag, then the XKB layout and variant, each ending in NUL.
constexpr char kLayoutTag[4] = {'X', 'K', 'B', 'L'};

std::shared_ptr<const Value> makeLayoutData(const std::string& layout, const std::string& variant) {
    // For layout "us" and variant "dvorak" this makes 4 + 3 + 7 = 14 bytes. UCKeyTranslate() gets
    // no length, so it relies on the two NULs to find where the names end.
    Data bytes(kLayoutTag, kLayoutTag + 4);
    bytes.insert(bytes.end(), layout.begin(), layout.end());
    bytes.push_back(0);
    bytes.insert(bytes.end(), variant.begin(), variant.end());
    bytes.push_back(0);
    return std::make_shared<const Value>(std::move(bytes));
}

struct InputSourcesState {
    std::mutex mutex;
    std::vector<TISInputSourceRef> installed;
    // The ASCII layout selected last; it is the answer for as long as an input method without a
    // layout is selected.
    TISInputSourceRef lastASCIICapable;
    // The thread whose next list call fails: the call carries nothing else
    // that tells one caller from another.
    std::thread::id failNextListOn;
    UInt8 keyboardType = 40;
};

InputSourcesState& inputSourcesState() {
    static auto* s = new InputSourcesState;
    return *s;
}

// Being ASCII capable is not enough: without layout data the source could not translate a key.
bool isASCIILayout(const TISInputSourceRef& source) {
    return source->description.asciiCapable && source->layoutData;
}

TISInputSourceRef makeSource(const sim::InputSourceDescription& description) {
    auto source = std::make_shared<OpaqueTISInputSource>();
    source->description = description;
    source->enabled = description.enabled;
    if (description.xkbLayout)
        source->layoutData = makeLayoutData(*description.xkbLayout, description.xkbVariant);
    return source;
}

// Caller holds the lock.
void installDefaults(InputSourcesState& s) {
    using D = sim::InputSourceDescription;
    const std::string japanese = "com.apple.inputmethod.Japanese";
    // New objects replace the whole list. References taken earlier stay valid to read, but they no
    // longer count as installed, so selecting or enabling them fails.
    s.installed = {
        makeSource(D{"com.apple.keylayout.US", std::nullopt, "U.S.", "us", "", true, true, true,
                     true, true}),
        makeSource(D{"com.apple.keylayout.German", std::nullopt, "German", "de", "", true, true,
                     true, true, false}),
        makeSource(D{"com.apple.keylayout.French", std::nullopt, "French", "fr", "", true, true,
                     true, true, false}),
        makeSource(D{"com.apple.keylayout.Dvorak", std::nullopt, "Dvorak", "us", "dvorak", true,
                     true, true, true, false}),
        makeSource(
            D{japanese, japanese, "Hiragana", std::nullopt, "", false, true, true, true, false}),
        makeSource(D{japanese, japanese + ".Katakana", "Katakana", std::nullopt, "", false, true,
                     true, true, false}),
    };
    s.installed.front()->selected = true;
    s.lastASCIICapable = s.installed.front();
}

// Call it before taking the lock: the first call locks the mutex itself, and the mutex is not
// recursive.
InputSourcesState& ready() {
    auto& s = inputSourcesState();
    static std::once_flag once;
    std::call_once(once, [&] {
        std::lock_guard lock(s.mutex);
        installDefaults(s);
    });
    return s;
}

TISInputSourceRef find(InputSourcesState& s, const std::string& id,
                       const std::optional<std::string>& mode) {
    // The mode must match too, and no mode matches only a source without one. The Japanese id
    // alone finds nothing, since both of its entries have a mode. Caller holds the lock.
    for (const auto& source : s.installed)
        if (source->description.id == id && source->description.modeID == mode) return source;
    return nullptr;
}

TISInputSourceRef selectedSource(InputSourcesState& s) {
    for (const auto& source : s.installed)
        if (source->selected) return source;
    return s.installed.empty() ? nullptr : s.installed.front();
}

// Call it without the lock, so that an observer that runs inside the call can use the functions of
// this API.
void post(const char* name) {
    NSDistributedNotificationCenter::defaultCenter()->postNotificationName(name, std::nullopt, {},
                                                                           true);
}

// No value means that the source does not have the property. Caller holds the lock, since the
// enabled and selected flags can change. The layout data is left to TISGetInputSourceProperty(),
// which shares the stored object.
std::optional<Value> propertyValue(const OpaqueTISInputSource& source, std::string_view key) {
    const auto& d = source.description;
    if (key == kTISPropertyInputSourceID) return Value(d.id);
    if (key == kTISPropertyInputModeID)
        return d.modeID ? std::optional<Value>(*d.modeID) : std::nullopt;
    if (key == kTISPropertyLocalizedName)
        return d.localizedName ? std::optional<Value>(*d.localizedName) : std::nullopt;
    if (key == kTISPropertyInputSourceIsASCIICapable) return Value(d.asciiCapable);
    if (key == kTISPropertyInputSourceIsEnableCapable) return Value(d.enableCapable);
    if (key == kTISPropertyInputSourceIsSelectCapable) return Value(d.selectCapable);
    if (key == kTISPropertyInputSourceIsEnabled) return Value(source.enabled);
    if (key == kTISPropertyInputSourceIsSelected)
        return d.reportsSelectedState ? std::optional<Value>(source.selected) : std::nullopt;
    if (key == kTISPropertyInputSourceCategory) return Value(kTISCategoryKeyboardInputSource);
    if (key == kTISPropertyInputSourceType)
        return Value(d.modeID ? kTISTypeKeyboardInputMode : kTISTypeKeyboardLayout);
    return std::nullopt;
}

std::u16string toUTF16(const std::u32string& text) {
    std::u16string out;
    for (char32_t c : text) {
        if (c >= 0x10000) {
            // A code point above 0xFFFF becomes a surrogate pair: 0x1F600 less 0x10000 is 0xF600,
            // whose upper bits give 0xD83D and whose lower ten bits give 0xDE00.
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    return out;
}

}  // namespace

TISInputSourceRef TISCopyCurrentKeyboardInputSource() {
    auto& s = ready();
    std::lock_guard lock(s.mutex);
    return selectedSource(s);
}

TISInputSourceRef TISCopyCurrentKeyboardLayoutInputSource() {
    // This can be an input method without layout data, so callers that translate keys need a
    // fallback.
    return TISCopyCurrentKeyboardInputSource();
}

TISInputSourceRef TISCopyCurrentASCIICapableKeyboardInputSource() {
    auto& s = ready();
    std::lock_guard lock(s.mutex);
    auto selected = selectedSource(s);
    // The choice goes from the selected source to the ASCII layout used last, if still enabled,
    // then to the first enabled ASCII layout in the list. If none is enabled, the last used one is
    // returned all the same.
    if (selected && isASCIILayout(selected)) return selected;
    if (s.lastASCIICapable && s.lastASCIICapable->enabled) return s.lastASCIICapable;
    for (const auto& source : s.installed)
        if (source->enabled && isASCIILayout(source)) return source;
    return s.lastASCIICapable;
}

std::optional<std::vector<TISInputSourceRef>> TISCreateInputSourceList(const Dictionary& properties,
                                                                       bool includeAllInstalled) {
    auto& s = ready();
    std::lock_guard lock(s.mutex);
    if (s.failNextListOn != std::thread::id() && s.failNextListOn == std::this_thread::get_id()) {
        // Disarmed before returning, so only one call fails. No value stands for the failure; an
        // empty list means that nothing matched.
        s.failNextListOn = std::thread::id();
        return std::nullopt;
    }
    std::vector<TISInputSourceRef> out;
    for (const auto& source : s.installed) {
        if (!includeAllInstalled && !source->enabled) continue;
        const bool matches =
            std::all_of(properties.begin(), properties.end(), [&](const Dictionary::Entry& e) {
                // A property the source lacks fails the match whatever value is asked for. A
                // source that does not report its selected state is thus left out of a search for
                // selected and for unselected sources alike. An empty dictionary matches every
                // source.
                auto value = propertyValue(*source, e.first);
                return value && *value == e.second;
            });
        if (matches) out.push_back(source);
    }
    return out;
}

std::shared_ptr<const Value> TISGetInputSourceProperty(const TISInputSourceRef& source,
                                                       std::string_view propertyKey) {
    if (!source) return nullptr;
    auto& s = ready();
    std::lock_guard lock(s.mutex);
    // The stored object itself is shared, so the bytes last as long as the caller keeps the
    // result, even if the source is replaced. The other properties are copies of the value at this
    // moment.
    if (propertyKey == kTISPropertyUnicodeKeyLayoutData) return source->layoutData;
    auto value = propertyValue(*source, propertyKey);
    return value ? std::make_shared<const Value>(std::move(*value)) : nullptr;
}

OSStatus TISSelectInputSource(const TISInputSourceRef& source) {
    auto& s = ready();
    {
        std::lock_guard lock(s.mutex);
        if (!source ||
            std::find(s.installed.begin(), s.installed.end(), source) == s.installed.end())
            return paramErr;
        if (!source->enabled || !source->description.selectCapable) return paramErr;
        // Selecting the selected source succeeds without a notification.
        if (source->selected) return noErr;
        // Clearing the flag everywhere first keeps at most one source selected.
        for (const auto& other : s.installed) other->selected = false;
        source->selected = true;
        if (isASCIILayout(source)) s.lastASCIICapable = source;
    }
    post(kTISNotifySelectedKeyboardInputSourceChanged);
    return noErr;
}

namespace {

OSStatus setEnabled(const TISInputSourceRef& source, bool enabled) {
    auto& s = ready();
    {
        std::lock_guard lock(s.mutex);
        if (!source ||
            std::find(s.installed.begin(), s.installed.end(), source) == s.installed.end())
            return paramErr;
        // The selected source cannot be disabled. This check comes before the one for no change,
        // so a source that is not enable capable gives an error even if it is already in the
        // wanted state.
        if (!source->description.enableCapable || (!enabled && source->selected)) return paramErr;
        if (source->enabled == enabled) return noErr;
        source->enabled = enabled;
    }
    post(kTISNotifyEnabledKeyboardInputSourcesChanged);
    return noErr;
}

}  // namespace

OSStatus TISEnableInputSource(const TISInputSourceRef& source) {
    return setEnabled(source, true);
}

OSStatus TISDisableInputSource(const TISInputSourceRef& source) {
    return setEnabled(source, false);
}

OSStatus UCKeyTranslate(const UCKeyboardLayout* keyLayoutPtr, UInt16 virtualKeyCode,
                        UInt16 keyAction, UInt32 modifierKeyState, UInt32 /*keyboardType*/,
                        OptionBits keyTranslateOptions, UInt32* deadKeyState,
                        UniCharCount maxStringLength, UniCharCount* actualStringLength,
                        UniChar unicodeString[]) {
    if (!keyLayoutPtr || !deadKeyState || !actualStringLength || keyAction > kUCKeyActionDisplay)
        return paramErr;
    *actualStringLength = 0;
    // The pointer must lead to bytes laid out as makeLayoutData() writes them. For "us" the
    // variant starts at byte 4 + 2 + 1 = 7.
    const auto* bytes = reinterpret_cast<const char*>(keyLayoutPtr);
    if (std::memcmp(bytes, kLayoutTag, sizeof kLayoutTag) != 0) return kUCKeyLayoutBadFormat;
    const std::string layoutName(bytes + 4);
    const std::string variant(bytes + 4 + layoutName.size() + 1);
    auto layout = sim::detail::XkbLayout::load(layoutName, variant);
    if (!layout) return kUCKeyLayoutBadFormat;
    if (virtualKeyCode > 0x7F) return paramErr;
    // A key going up types nothing and leaves a pending dead key as it is.
    if (keyAction == kUCKeyActionUp) return noErr;

    // The state is the Carbon modifier word shifted right by 8: shift 0x200 becomes 0x02, caps
    // lock 0x400 becomes 0x04, option 0x800 becomes 0x08. Command and control are not looked at,
    // so they do not change the text.
    const std::uint32_t keysym = layout->keysym(virtualKeyCode, modifierKeyState & 0x02,
                                                modifierKeyState & 0x04, modifierKeyState & 0x08);
    std::u32string text;
    // For display, or with the no-dead-keys option, a dead key gives its own text at once and the
    // state is neither read nor written.
    const bool useDeadKeys =
        keyAction != kUCKeyActionDisplay && !(keyTranslateOptions & kUCKeyTranslateNoDeadKeysMask);
    if (useDeadKeys && *deadKeyState != 0) {
        const UInt32 pending = *deadKeyState;
        *deadKeyState = 0;
        // If the pending dead key and this key have no composed form, the text of both is given,
        // one after the other.
        if (auto composed = sim::detail::composeDeadKey(pending, keysym))
            text = *composed;
        else
            text = sim::detail::keysymText(pending) + sim::detail::keysymText(keysym);
    } else if (useDeadKeys && sim::detail::isDeadKeysym(keysym)) {
        *deadKeyState = keysym;
        // The length stays 0. The dead key waits in *deadKeyState, which the caller has to pass to
        // the next call.
        return noErr;
    } else {
        text = sim::detail::keysymText(keysym);
    }
    const std::u16string units = toUTF16(text);
    *actualStringLength = units.size();
    // The length is already set, so the caller learns how many units are needed; nothing is
    // written to the buffer.
    if (units.size() > maxStringLength) return kUCOutputBufferTooSmall;
    if (!units.empty()) {
        if (!unicodeString) return paramErr;
        std::copy(units.begin(), units.end(), unicodeString);
    }
    return noErr;
}

std::string CFStringCreateWithCharacters(void* /*allocator*/, const UniChar* chars,
                                         UniCharCount numChars) {
    std::string out;
    auto append = [&](char32_t c) {
        // One to four UTF-8 bytes, by size: 0xE9 gives C3 A9, 0x20AC gives E2 82 AC.
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    };
    for (UniCharCount i = 0; i < numChars; ++i) {
        char32_t c = chars[i];
        // The bounds check comes before the look at the next unit, so a high surrogate at the very
        // end counts as a lone one.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < numChars && chars[i + 1] >= 0xDC00 &&
            chars[i + 1] < 0xE000) {
            // Joins the pair and steps over its second unit: 0xD83D and 0xDE00 give 0x10000 +
            // 0xF400 + 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (chars[++i] - 0xDC00);
        } else if (c >= 0xD800 && c < 0xE000) {
            c = 0xFFFD;  // a lone surrogate
        }
        append(c);
    }
    return out;
}

UInt8 LMGetKbdType() {
    auto& s = ready();
    std::lock_guard lock(s.mutex);
    return s.keyboardType;
}

namespace sim {

namespace {
// The lock is released on return, because the TIS functions called with the result take it again.
TISInputSourceRef lookup(const std::string& id, const std::optional<std::string>& modeID) {
    auto& s = ready();
    std::lock_guard lock(s.mutex);
    return find(s, id, modeID);
}
}  // namespace

bool InputSources::select(const std::string& id, const std::optional<std::string>& modeID) {
    auto source = lookup(id, modeID);
    // False for an unknown source and for one that is disabled or not selectable; true if it was
    // selected already.
    return source && TISSelectInputSource(source) == noErr;
}

bool InputSources::enable(const std::string& id, const std::optional<std::string>& modeID) {
    auto source = lookup(id, modeID);
    return source && TISEnableInputSource(source) == noErr;
}

bool InputSources::disable(const std::string& id, const std::optional<std::string>& modeID) {
    auto source = lookup(id, modeID);
    return source && TISDisableInputSource(source) == noErr;
}

void InputSources::install(const InputSourceDescription& description) {
    auto& s = ready();
    {
        std::lock_guard lock(s.mutex);
        auto source = makeSource(description);
        auto it = std::find_if(s.installed.begin(), s.installed.end(), [&](const auto& other) {
            return other->description.id == description.id &&
                   other->description.modeID == description.modeID;
        });
        if (it == s.installed.end()) {
            s.installed.push_back(source);
        } else {
            // A replacement keeps the place in the list and the selection, whatever the
            // description says, and takes over as last used ASCII source. References to the old
            // object no longer count as installed.
            source->selected = (*it)->selected;
            if (s.lastASCIICapable == *it) s.lastASCIICapable = source;
            *it = source;
        }
    }
    if (description.enabled) post(kTISNotifyEnabledKeyboardInputSourcesChanged);
}

void InputSources::postSelectionChanged() {
    ready();
    post(kTISNotifySelectedKeyboardInputSourceChanged);
}

void InputSources::postEnabledSourcesChanged() {
    ready();
    post(kTISNotifyEnabledKeyboardInputSourcesChanged);
}

void InputSources::failNextSourceList(std::thread::id onThread) {
    // The default id marks that no failure is armed, so it cannot be a target. A later call
    // replaces an earlier one: one thread at a time can be aimed at.
    if (onThread == std::thread::id())
        throw std::invalid_argument("failNextSourceList: no thread to aim the failure at");
    auto& s = ready();
    std::lock_guard lock(s.mutex);
    s.failNextListOn = onThread;
}

void InputSources::setKeyboardType(UInt8 type) {
    auto& s = ready();
    std::lock_guard lock(s.mutex);
    s.keyboardType = type;
}

void InputSources::reset() {
    auto& s = ready();
    {
        std::lock_guard lock(s.mutex);
        installDefaults(s);
        s.failNextListOn = std::thread::id();
        s.keyboardType = 40;
    }
    // Both are posted even if the state was already the default one.
    post(kTISNotifySelectedKeyboardInputSourceChanged);
    post(kTISNotifyEnabledKeyboardInputSourcesChanged);
}

}  // namespace sim

namespace sim::detail {

// The keyboard calls this with its own lock held, and the calls below take the input source lock.
// The order is keyboard first, so nothing may call into Keyboard while holding the input source
// lock.
std::string typedCharacters(UInt16 keyCode, UInt32 carbonModifiers) {
    auto source = TISCopyCurrentKeyboardLayoutInputSource();
    auto data = TISGetInputSourceProperty(source, kTISPropertyUnicodeKeyLayoutData);
    if (!data)
        data = TISGetInputSourceProperty(TISCopyCurrentASCIICapableKeyboardInputSource(),
                                         kTISPropertyUnicodeKeyLayoutData);
    if (!data || !data->asData()) return {};
    UInt32 deadKeyState = 0;
    UniChar buffer[16];
    UniCharCount length = 0;
    const auto status =
        UCKeyTranslate(reinterpret_cast<const UCKeyboardLayout*>(data->asData()->data()), keyCode,
                       kUCKeyActionDisplay, (carbonModifiers >> 8) & 0xFF, LMGetKbdType(), 0,
                       &deadKeyState, 16, &length, buffer);
    // Text longer than the 16 units of the buffer ends up here as well and gives an empty string.
    if (status != noErr) return {};
    return CFStringCreateWithCharacters(nullptr, buffer, length);
}

}  // namespace sim::detail
