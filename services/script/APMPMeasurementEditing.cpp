/*
 * Connects the event editing to the measurement side through a loader and a runner, which are
 * installed as hooks on the remote config class. The loader registers three host modules before it
 * executes the program, so that statements run during the load can already use them. The runner
 * passes one event through a loaded editing and copies out what changed.
 */
#include "services/script/APMPMeasurementEditing.h"

#include <memory>
#include <optional>
#include <string>

#include "services/script/APMPEventEditing.h"
#include "services/script/APMPModules.h"
#include "services/script/APMPNativeFunctions.h"

std::shared_ptr<APMPEventEditing> APMPLoadMeasurementEventEditing(
    const APMPBProgram& program, const APMEventEditingModules& modules, NSError* error) {
    auto editing = std::make_shared<APMPEventEditing>();
    // Copied because the creator is kept after this call, when the caller's modules may be gone.
    auto lookup = modules.remoteConfigValue;
    editing->setModuleCreator(
        [lookup]() -> APMPValueRef {
            return std::make_shared<APMPKeyValueStore>(
                "internal.remoteConfig", [lookup](const std::string& key) {
                    // Without a lookup function every key simply has no value.
                    return lookup ? lookup(key) : std::optional<std::string>();
                });
        },
        "internal.remoteConfig");
    Value metadata(modules.appMetadata);
    editing->setModuleCreator(
        [metadata]() -> APMPValueRef {
            return std::make_shared<APMPObjectProvider>("internal.appMetadata",
                                                        [metadata] { return metadata; });
        },
        "internal.appMetadata");
    editing->setModuleCreator(
        []() -> APMPValueRef {
            return std::make_shared<APMPMessageLogger>(std::make_shared<APMScriptLogger>());
        },
        "internal.logger");
    APMPErrorSlot failure;
    editing->loadProgram(program, failure);
    if (failure) {
        // The caller may pass null for error; the null result still tells of the failure.
        if (error) *error = *failure;
        return nullptr;
    }
    return editing;
}

APMEventEditingOutcome APMPRunMeasurementEventEditing(APMPEventEditing& editing,
                                                      const APMPEvent& event) {
    APMEventEditingOutcome outcome;
    APMPErrorSlot failure;
    editing.handleEvent(event, failure);
    // A failed run returns before anything is copied, so partial edits or logged events don't
    // reach the caller.
    if (failure) {
        outcome.failed = true;
        return outcome;
    }
    // These are copies, since the next event overwrites the context.
    if (editing.hasEdits()) outcome.editedEvent = editing.eventContext().outputEvent();
    if (editing.hasCreatedEvents()) outcome.createdEvents = editing.eventContext().eventsToLog();
    return outcome;
}

void APMPInstallMeasurementEventEditing() {
    APMRemoteConfig::setEventEditingLoader(APMPLoadMeasurementEventEditing);
    APMRemoteConfig::setEventEditingRunner(APMPRunMeasurementEventEditing);
}
