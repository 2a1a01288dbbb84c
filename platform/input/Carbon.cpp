/*
 * Implements hot-key registration and event dispatch on one process-wide state guarded by a single
 * mutex. Registering a hot key stores it in a table, where findHotKey looks up a key press;
 * postHotKeyEvent then queues an event on the main queue, and SendEventToEventTarget runs the
 * matching handlers. Each dispatch works from a snapshot of those handlers and calls them with the
 * mutex released, so a handler may install, remove or register without deadlocking. Handles given
 * to callers are raw pointers to table entries, valid until they are removed or unregistered.
 */
#include "platform/input/Carbon.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/input/Internal.h"
#include "platform/input/KeyboardTesting.h"

struct OpaqueEventRef {
    std::atomic<int> retainCount{1};
    OSType eventClass = 0;
    UInt32 kind = 0;
    EventTime when = 0;
    struct Parameter {
        EventParamType type;
        std::vector<unsigned char> bytes;
    };
    // One value per name; setting a name again replaces both its type and its bytes.
    std::map<EventParamName, Parameter> parameters;
};

// Serves purely as an identity: handlers and hot keys store its address, and dispatch compares
// addresses.
struct OpaqueEventTargetRef {
    int unused = 0;
};

struct OpaqueEventHandlerRef {
    EventTargetRef target = nullptr;
    EventHandlerUPP proc = nullptr;
    std::vector<EventTypeSpec> types;
    void* userData = nullptr;
};

struct OpaqueEventHotKeyRef {
    UInt32 keyCode = 0;
    UInt32 modifiers = 0;
    EventHotKeyID id;
    EventTargetRef target = nullptr;
};

namespace {

// The procedure and user data are copied so that a call needs nothing from the handler entry,
// which may have been freed by then. The handler pointer is just compared, never dereferenced.
struct HandlerCall {
    EventHandlerRef handler;
    EventHandlerUPP proc;
    void* userData;
};

// The cursor over one dispatch. It lives on the stack of SendEventToEventTarget, so the
// EventHandlerCallRef made from it is valid only until that call returns.
struct CallChain {
    std::vector<HandlerCall> calls;
    std::size_t next = 0;
};

struct CarbonState {
    std::mutex mutex;
    OpaqueEventTargetRef dispatcher;
    std::vector<std::unique_ptr<OpaqueEventHandlerRef>> handlers;  // install order
    std::vector<std::unique_ptr<OpaqueEventHotKeyRef>> hotKeys;
    std::vector<std::pair<UInt32, UInt32>> heldElsewhere;  // key code, matching bits
};

CarbonState& carbonState() {
    static auto* s = new CarbonState;  // outlives every static destructor that may unregister
    return *s;
}

bool handles(const OpaqueEventHandlerRef& handler, OSType eventClass, UInt32 kind) {
    return std::any_of(handler.types.begin(), handler.types.end(), [&](const EventTypeSpec& t) {
        return t.eventClass == eventClass && t.eventKind == kind;
    });
}

bool stillInstalled(EventHandlerRef handler) {
    auto& s = carbonState();
    std::lock_guard lock(s.mutex);
    return std::any_of(s.handlers.begin(), s.handlers.end(),
                       [&](const auto& h) { return h.get() == handler; });
}

OSStatus runChain(CallChain& chain, EventRef event) {
    while (chain.next < chain.calls.size()) {
        // The cursor advances before the call, so a handler that calls CallNextEventHandler
        // continues with the one after it. That nested run moves the same cursor: if it ends
        // unhandled and the outer handler also returns eventNotHandledErr, the loop finds nothing
        // left and no handler runs twice.
        const HandlerCall call = chain.calls[chain.next++];
        // A handler removed by an earlier one in this dispatch is skipped.
        if (!stillInstalled(call.handler)) continue;
        const OSStatus status =
            call.proc(reinterpret_cast<EventHandlerCallRef>(&chain), event, call.userData);
        if (status != eventNotHandledErr) return status;
    }
    return eventNotHandledErr;
}

}  // namespace

EventTargetRef GetEventDispatcherTarget() {
    return &carbonState().dispatcher;
}

// The table owns the entry, and outRef may be null if the caller never needs to remove it. With
// numTypes zero the list may be null, and the handler then matches no event.
OSStatus InstallEventHandler(EventTargetRef target, EventHandlerUPP handler, ItemCount numTypes,
                             const EventTypeSpec* list, void* userData, EventHandlerRef* outRef) {
    if (!target || !handler || (numTypes > 0 && !list)) return paramErr;
    auto entry = std::make_unique<OpaqueEventHandlerRef>();
    entry->target = target;
    entry->proc = handler;
    entry->types.assign(list, list + numTypes);
    entry->userData = userData;
    auto& s = carbonState();
    std::lock_guard lock(s.mutex);
    if (outRef) *outRef = entry.get();
    s.handlers.push_back(std::move(entry));
    return noErr;
}

OSStatus RemoveEventHandler(EventHandlerRef handler) {
    auto& s = carbonState();
    std::lock_guard lock(s.mutex);
    auto it = std::find_if(s.handlers.begin(), s.handlers.end(),
                           [&](const auto& h) { return h.get() == handler; });
    if (it == s.handlers.end()) return paramErr;
    s.handlers.erase(it);
    return noErr;
}

OSStatus CallNextEventHandler(EventHandlerCallRef nextHandler, EventRef event) {
    if (!nextHandler || !event) return paramErr;
    return runChain(*reinterpret_cast<CallChain*>(nextHandler), event);
}

OSStatus SendEventToEventTarget(EventRef event, EventTargetRef target) {
    if (!event || !target) return paramErr;
    CallChain chain;
    {
        auto& s = carbonState();
        std::lock_guard lock(s.mutex);
        // Walking the install order backwards puts the newest handler first in the chain. Handlers
        // installed during the dispatch aren't in this snapshot and first see the next event.
        for (auto it = s.handlers.rbegin(); it != s.handlers.rend(); ++it)
            if ((*it)->target == target && handles(**it, event->eventClass, event->kind))
                chain.calls.push_back({it->get(), (*it)->proc, (*it)->userData});
    }
    return runChain(chain, event);
}

OSStatus RegisterEventHotKey(UInt32 keyCode, UInt32 modifiers, EventHotKeyID hotKeyID,
                             EventTargetRef target, OptionBits /*options*/,
                             EventHotKeyRef* outRef) {
    if (!target || !outRef || keyCode > 0x7F) return paramErr;
    // The mask is 0x1B00, so 0x800100 and 0x100 both reduce to command alone and conflict on the
    // same key. Caps lock, 0x400, is ignored in the same way.
    const UInt32 match = modifiers & sim::detail::kHotKeyMatchMask;
    auto& s = carbonState();
    std::lock_guard lock(s.mutex);
    for (const auto& h : s.hotKeys)
        if (h->keyCode == keyCode && (h->modifiers & sim::detail::kHotKeyMatchMask) == match)
            return eventHotKeyExistsErr;
    for (const auto& [code, bits] : s.heldElsewhere)
        if (code == keyCode && bits == match) return eventHotKeyExistsErr;
    auto entry = std::make_unique<OpaqueEventHotKeyRef>();
    entry->keyCode = keyCode;
    // The unmasked bits are kept so that registeredHotKeys can report what the caller passed;
    // comparisons mask them again.
    entry->modifiers = modifiers;
    entry->id = hotKeyID;
    entry->target = target;
    *outRef = entry.get();
    s.hotKeys.push_back(std::move(entry));
    return noErr;
}

OSStatus UnregisterEventHotKey(EventHotKeyRef hotKey) {
    auto& s = carbonState();
    std::lock_guard lock(s.mutex);
    auto it = std::find_if(s.hotKeys.begin(), s.hotKeys.end(),
                           [&](const auto& h) { return h.get() == hotKey; });
    // An unknown, null or already unregistered handle ends up here, since the search compares
    // pointers without following them.
    if (it == s.hotKeys.end()) return eventHotKeyInvalidErr;
    s.hotKeys.erase(it);
    return noErr;
}

OSStatus CreateEvent(void* /*allocator*/, OSType eventClass, UInt32 kind, EventTime when,
                     OptionBits /*flags*/, EventRef* outEvent) {
    if (!outEvent) return paramErr;
    auto* event = new OpaqueEventRef;
    event->eventClass = eventClass;
    event->kind = kind;
    event->when = when;
    *outEvent = event;
    return noErr;
}

EventRef RetainEvent(EventRef event) {
    if (event) event->retainCount.fetch_add(1);
    return event;
}

void ReleaseEvent(EventRef event) {
    // fetch_sub returns the count before the decrement, so 1 means this was the last reference.
    if (event && event->retainCount.fetch_sub(1) == 1) delete event;
}

OSType GetEventClass(EventRef event) {
    return event ? event->eventClass : 0;
}

UInt32 GetEventKind(EventRef event) {
    return event ? event->kind : 0;
}

OSStatus SetEventParameter(EventRef event, EventParamName name, EventParamType type, ByteCount size,
                           const void* data) {
    if (!event || (size > 0 && !data)) return paramErr;
    auto* bytes = static_cast<const unsigned char*>(data);
    event->parameters[name] = {type, std::vector<unsigned char>(bytes, bytes + size)};
    return noErr;
}

OSStatus GetEventParameter(EventRef event, EventParamName name, EventParamType desiredType,
                           EventParamType* outActualType, ByteCount bufferSize,
                           ByteCount* outActualSize, void* outData) {
    if (!event) return paramErr;
    auto it = event->parameters.find(name);
    if (it == event->parameters.end()) return eventParameterNotFoundErr;
    const auto& parameter = it->second;
    if (parameter.type != desiredType) return errAECoercionFail;
    // A null outData skips the size check, which lets a caller ask for the size first and fetch
    // the bytes in a second call. The checks all come before the first write, so a failure leaves
    // the outputs untouched.
    if (outData && bufferSize < parameter.bytes.size()) return paramErr;
    if (outActualType) *outActualType = parameter.type;
    if (outActualSize) *outActualSize = parameter.bytes.size();
    if (outData && !parameter.bytes.empty())
        std::memcpy(outData, parameter.bytes.data(), parameter.bytes.size());
    return noErr;
}

OSType UTGetOSTypeFromString(const std::string& string) {
    if (string.empty() || string.size() > 4) return 0;
    // Blanks fill the unused places, so "ab" becomes 0x61622020.
    char code[5] = {' ', ' ', ' ', ' ', '\0'};
    for (std::size_t i = 0; i < string.size(); ++i) {
        // Plain char may be signed, which would make bytes above 0x7F negative and let them pass
        // this test without the cast.
        if (static_cast<unsigned char>(string[i]) > 0x7F) return 0;
        code[i] = string[i];
    }
    return fourCharCode(code);
}

namespace sim::detail {

EventHotKeyRef findHotKey(UInt16 keyCode, UInt32 carbonModifiers) {
    auto& s = carbonState();
    std::lock_guard lock(s.mutex);
    for (const auto& h : s.hotKeys)
        if (h->keyCode == keyCode &&
            (h->modifiers & kHotKeyMatchMask) == (carbonModifiers & kHotKeyMatchMask))
            return h.get();
    return nullptr;
}

bool isRegistered(EventHotKeyRef hotKey) {
    auto& s = carbonState();
    std::lock_guard lock(s.mutex);
    return std::any_of(s.hotKeys.begin(), s.hotKeys.end(),
                       [&](const auto& h) { return h.get() == hotKey; });
}

// Does nothing if the hot key is no longer registered.
void postHotKeyEvent(EventHotKeyRef hotKey, UInt32 kind) {
    EventHotKeyID id;
    EventTargetRef target = nullptr;
    {
        auto& s = carbonState();
        std::lock_guard lock(s.mutex);
        // Membership is confirmed under the lock before hotKey is dereferenced, because the handle
        // may have been unregistered and freed.
        if (std::none_of(s.hotKeys.begin(), s.hotKeys.end(),
                         [&](const auto& h) { return h.get() == hotKey; }))
            return;
        id = hotKey->id;
        target = hotKey->target;
    }
    // The block captures copies rather than the handle, so it stays valid if the hot key is
    // unregistered before the main queue runs it; the event is still delivered in that case.
    DispatchQueue::main()->async([id, target, kind] {
        EventRef event = nullptr;
        CreateEvent(nullptr, kEventClassKeyboard, kind, 0, 0, &event);
        SetEventParameter(event, kEventParamDirectObject, typeEventHotKeyID, sizeof id, &id);
        SendEventToEventTarget(event, target);
        // Drops the reference from CreateEvent; a handler that keeps the event beyond its call
        // must have retained it.
        ReleaseEvent(event);
    });
}

}  // namespace sim::detail

namespace sim {

// Returns a snapshot in registration order; combinations held by other programs aren't included.
std::vector<RegisteredHotKey> Keyboard::registeredHotKeys() {
    auto& s = carbonState();
    std::lock_guard lock(s.mutex);
    std::vector<RegisteredHotKey> out;
    for (const auto& h : s.hotKeys) out.push_back({h->keyCode, h->modifiers, h->id, h.get()});
    return out;
}

void Keyboard::holdHotKeyInOtherProgram(UInt16 keyCode, UInt32 carbonModifiers) {
    auto& s = carbonState();
    std::lock_guard lock(s.mutex);
    // Stored already masked, because RegisterEventHotKey compares these bits without masking them
    // again. Hot keys this process already registered stay in place.
    s.heldElsewhere.emplace_back(keyCode, carbonModifiers & detail::kHotKeyMatchMask);
}

void Keyboard::releaseOtherProgramHotKeys() {
    auto& s = carbonState();
    std::lock_guard lock(s.mutex);
    s.heldElsewhere.clear();
}

}  // namespace sim
