/*
 * Builds the preference sections, which follow one pattern: the constructor binds wrappers to
 * stored settings, body() builds a titled row of controls from their current values, and
 * observedObjects() hands over the observables of those same settings. Controls are given
 * projectedValue(), a binding, so no section copies a choice back itself. A stored setting that
 * body() comes to depend on has to be added to observedObjects() as well, or the section would go
 * on showing the old value. The small helpers at the top shape the links and picker options.
 */
#include "app/ui/PreferenceSections.h"

#include "app/settings/AppSettings.h"
#include "app/ui/AppName.h"
#include "app/ui/ProductLinks.h"
#include "app/ui/Theme.h"

namespace {

using K = Defaults::Keys;

// The path is captured by value because the click comes long after this function has returned; the
// full URL is put together only then.
View learnMore(const std::string& path) {
    return smallTextStyle(Button("Learn more.", [path] { openLink(productPageURL(path)); }))
        .buttonStyle(LinkButtonStyle());
}

// The tag, not the title, is what the picker compares with the bound setting, so it has to be a
// value that the setting can hold, of the same integer type.
View pickerOption(const char* title, double spacing, std::int64_t tag) {
    return HStack(VerticalAlignment::center, spacing, {Text(title)}).tag(tag);
}

// One option showing the muted and the live icon side by side. The stack's spacing of 4 and the
// trailing padding of -4 cancel out between the two images (4 - 4 = 0), while the title keeps its
// gap of 4.
View iconOption(const char* mutedImage, const char* liveImage, const char* title,
                std::int64_t tag) {
    return HStack(VerticalAlignment::center, 4,
                  {Image(mutedImage)
                       .resizable()
                       .frame(FlexibleFrame{.maxHeight = 16})
                       .padding(Edge::trailing, -4),
                   Image(liveImage).resizable().frame(FlexibleFrame{.maxHeight = 16}), Text(title)})
        .tag(tag);
}

}  // namespace

// ---------------------------------------------------------------------------

PushToTalkView::PushToTalkView()
    : keyDoubleModifiers(K::keyDoubleModifiers()), pushToTalk(K::pushToTalk()) {}

// keyDoubleModifiers has no control in this section, but body() chooses the options, the help text
// and the disabled state by it, so a change of the shortcut has to redraw the section.
std::vector<std::shared_ptr<ObservableObject>> PushToTalkView::observedObjects() const {
    return {keyDoubleModifiers.observable(), pushToTalk.observable()};
}

View PushToTalkView::body() const {
    // Read once, so that the options, the help text and the disabled state agree within one
    // evaluation.
    const bool doubleTap = keyDoubleModifiers.wrappedValue();
    std::vector<View> options;
    if (doubleTap) {
        // The same tags 0 to 2 as in the other branch: whichever mode is stored, it still matches
        // an option and the picker shows "Not available". The stored mode is not changed, so it is
        // back in force once the double tap is given up.
        for (std::int64_t tag = 0; tag < 3; ++tag)
            options.push_back(pickerOption("Not available", 12, tag));
    } else {
        options = {pickerOption("Disabled", 12, 0), pickerOption("Hold to speak", 12, 1),
                   pickerOption("Hold to mute", 12, 2)};
    }
    View picker =
        Picker(Text("Push-to-talk settings"), pushToTalk.projectedValue(), std::move(options))
            .labelsHidden()
            .frame(Theme::controlWidth, std::nullopt)
            .disabled(doubleTap);

    // Stays null for a stored mode outside 0 to 2; the row then has an empty explanation.
    const char* help = nullptr;
    if (doubleTap) {
        help = "Push-to-talk cannot be used with a double-tap shortcut.";
    } else {
        // The cases are the tags of the options above; a new mode needs an option, a case here and
        // a place in the loop for the double tap.
        switch (pushToTalk.wrappedValue()) {
            case 0:
                help = "Press your keyboard shortcut to toggle your mic's mute settings.";
                break;
            case 1:
                help = "Hold your shortcut to speak. Your mic will be muted the rest of the time.";
                break;
            case 2:
                help = "Hold your shortcut to mute your mic. You'll be live the rest of the time.";
                break;
            default:
                break;
        }
    }
    // Filled with one text or none, so the stack stays in the row either way and the link keeps
    // its place below it.
    std::vector<View> explanation;
    if (help) explanation.push_back(helpTextStyle(Text(help)));
    return preferenceRow(Text("Push-to-talk:"),
                         {picker,
                          VStack(HorizontalAlignment::center, std::nullopt, std::move(explanation))
                              .padding(Edge::top, -2)
                              .padding(Edge::bottom, -8),
                          learnMore("/help/push-to-talk")},
                         true);
}

// ---------------------------------------------------------------------------

MenuBarDisplayView::MenuBarDisplayView()
    : menubarIcon(K::menubarIcon()), rightClickShowsMenu(K::rightClickShowsMenu()) {}

std::vector<std::shared_ptr<ObservableObject>> MenuBarDisplayView::observedObjects() const {
    return {menubarIcon.observable(), rightClickShowsMenu.observable()};
}

View MenuBarDisplayView::body() const {
    // The tags are the stored values, 1 for colour and 0 for greyscale; the order of the list is
    // only the order on screen, so options can be moved but not renumbered.
    View picker = Picker(Text("Menu bar icon"), menubarIcon.projectedValue(),
                         {iconOption("colorMic-off", "colorMic-on", "Colour", 1),
                          iconOption("monochromeMic-off", "monochromeMic-on", "Greyscale", 0)})
                      .labelsHidden()
                      .frame(Theme::controlWidth, std::nullopt);
    return preferenceRow(
        Text("Menu bar icon:"),
        {picker,
         VStack(HorizontalAlignment::leading, std::nullopt,
                {Toggle("Right click to show menu", rightClickShowsMenu.projectedValue())})},
        true);
}

// ---------------------------------------------------------------------------

NotificationsView::NotificationsView() : muteNotifications(K::muteNotifications()) {}

std::vector<std::shared_ptr<ObservableObject>> NotificationsView::observedObjects() const {
    return {muteNotifications.observable()};
}

View NotificationsView::body() const {
    return preferenceRow(
        Text("Notifications:"),
        {Toggle("Show notification on mute toggle", muteNotifications.projectedValue())}, false);
}

// ---------------------------------------------------------------------------

StartupView::StartupView(bool showUpdates)
    : checkForUpdates(K::SUEnableAutomaticChecks()),
      startOnLogin(K::startOnLogin()),
      showUpdates(showUpdates) {}

std::vector<std::shared_ptr<ObservableObject>> StartupView::observedObjects() const {
    return {checkForUpdates.observable(), startOnLogin.observable()};
}

// The launch toggle is there in either case, while the one for updates depends on the
// constructor's argument. checkForUpdates is bound and observed even when its toggle is left out.
View StartupView::body() const {
    std::vector<View> toggles{
        Toggle(localizedTemplate("StartupView.launchAtLogin", sharedAppName()),
               startOnLogin.projectedValue())};
    if (showUpdates.wrappedValue())
        toggles.push_back(
            Toggle("Automatically check for updates", checkForUpdates.projectedValue()));
    return preferenceRow(Text("Startup:"), std::move(toggles), false);
}

// ---------------------------------------------------------------------------

PrivacyView::PrivacyView() : collectData(K::collectData()) {}

std::vector<std::shared_ptr<ObservableObject>> PrivacyView::observedObjects() const {
    return {collectData.observable()};
}

// The explanation and the link share a stack of their own, aligned to the leading edge, so the row
// holds two items: the toggle and what belongs to it.
View PrivacyView::body() const {
    return preferenceRow(
        Text("Privacy:"),
        {Toggle("Send crash reports & statistics", collectData.projectedValue()),
         VStack(HorizontalAlignment::leading, std::nullopt,
                {helpTextStyle(
                     Text(localizedTemplate("PrivacyView.shareData", sharedAppName())))
                     .padding(Edge::top, -2)
                     .padding(Edge::bottom, -8),
                 learnMore("/privacy")})},
        false);
}
