/*
 * Leads a new user through four pages and ends by storing hasCompletedOnboarding. body() picks the
 * page from onboardingStep; the Continue buttons of the first three pages raise that step through
 * advanceStep(), while the last page's buttons write settings instead. The button closures act on
 * copies of the view, so the step has to be shared between copies for a click to take effect. The
 * shortcut page also shows the live mute state and spells the shortcut out with
 * expandedShortcutDescription().
 */
#include "app/ui/OnboardingView.h"

#include <algorithm>
#include <utility>

#include "app/settings/AppSettings.h"
#include "app/ui/AppName.h"
#include "app/ui/ProductLinks.h"
#include "app/ui/StatusImage.h"
#include "app/ui/Theme.h"

namespace {

using K = Defaults::Keys;

// Each symbol takes several bytes in UTF-8, so the code below searches for and replaces whole
// strings, never single characters.
const std::pair<const char*, const char*> modifierWords[] = {
    {"⌃", "Control"}, {"⌥", "Option"}, {"⇧", "Shift"}, {"⌘", "Command"}};

View localizedAppText(const char* key) {
    return Text(localizedTemplate(key, sharedAppName()));
}

// The content stretches over all the space the button row leaves, which keeps that row at the
// bottom however short the page is.
View page(const View& content, std::vector<View> buttons) {
    return VStack(
        HorizontalAlignment::center, std::nullopt,
        {content.frame(FlexibleFrame{.maxWidth = infinity, .maxHeight = infinity}),
         footerBarStyle(HStack(VerticalAlignment::bottom, std::nullopt, std::move(buttons)))});
}

}  // namespace

std::string expandedShortcutDescription() {
    std::string modifiers = Defaults::get(K::keyModifiersString());
    // For a double-modifier shortcut the symbols are replaced where they stand, anything between
    // them is kept and the key is left out: "⌘ ⌘" becomes "Command Command".
    if (Defaults::get(K::keyDoubleModifiers())) {
        for (const auto& [symbol, word] : modifierWords) {
            const std::string s(symbol);
            // The search starts from the front after each replacement and still comes to an end,
            // because no word contains a symbol.
            for (auto at = modifiers.find(s); at != std::string::npos; at = modifiers.find(s))
                modifiers.replace(at, s.size(), word);
        }
        return modifiers;
    }
    // Each symbol in the order it is stored, then the key.
    std::vector<std::pair<std::size_t, const char*>> found;
    // Only the first place of each symbol counts, and the byte offsets serve just for sorting.
    // "⇧⌘" with the key K finds Shift at 0 and Command at 3 and gives "Shift + Command + K";
    // without modifiers the key stands alone.
    for (const auto& [symbol, word] : modifierWords)
        if (auto at = modifiers.find(symbol); at != std::string::npos) found.emplace_back(at, word);
    std::sort(found.begin(), found.end());
    std::string text;
    for (const auto& entry : found) text += std::string(entry.second) + " + ";
    return text + Defaults::get(K::keyCodeString());
}

OnboardingView::OnboardingView()
    : devicesMuted(K::devicesMuted()),
      keyCodeString(K::keyCodeString()),
      keyEnabled(K::keyEnabled()),
      keyModifiersString(K::keyModifiersString()),
      startOnLogin(K::startOnLogin()),
      menubarIcon_(K::menubarIcon()),
      keyDoubleModifiers_(K::keyDoubleModifiers()) {}

std::vector<std::shared_ptr<ObservableObject>> OnboardingView::observedObjects() const {
    // The pages do not read keyDoubleModifiers_ through its member: expandedShortcutDescription()
    // takes that setting straight from the store. Its entry here is what lets a change reach the
    // shortcut page.
    return {devicesMuted.observable(),       keyCodeString.observable(), keyEnabled.observable(),
            keyModifiersString.observable(), startOnLogin.observable(),  menubarIcon_.observable(),
            keyDoubleModifiers_.observable()};
}

void OnboardingView::advanceStep() const {
    // There is no upper limit here; the count stops at 4 because the last page has no button that
    // calls this. The method can be const as the value is written through the wrapper, not into
    // this object.
    onboardingStep.setWrappedValue(onboardingStep.wrappedValue() + 1);
}

View OnboardingView::body() const {
    View current;
    switch (onboardingStep.wrappedValue()) {
        case 1:
            current = welcomePage();
            break;
        case 2:
            current = permissionPage();
            break;
        case 3:
            current = shortcutPage();
            break;
        case 4:
            current = finishPage();
            break;
        // A step outside 1 to 4 leaves the page empty, so only the background is drawn.
        default:
            break;
    }
    return VStack(HorizontalAlignment::center, std::nullopt, {current})
        .frame(FlexibleFrame{.maxWidth = infinity, .maxHeight = infinity})
        .background(Color::fromNSColor(NSColor::controlBackgroundColor()));
}

View OnboardingView::welcomePage() const {
    // The button is clicked long after this method has returned, so its closure holds a copy of
    // the view instead of this.
    OnboardingView self = *this;
    View logo = HStack(VerticalAlignment::top, std::nullopt,
                       {Image("AppIcon", sharedAppName())
                            .resizable()
                            .shadow(Color::fromNSColor(Theme::shadow()), 6, 0, 6)
                            .scaledToFit()
                            .frame(FlexibleFrame{.maxWidth = logoWidth, .maxHeight = logoHeight})})
                    .padding(Edge::top, 24);
    View titles = VStack(HorizontalAlignment::center, std::nullopt,
                         {localizedAppText("onboarding.welcome")
                              .font(Font::largeTitle())
                              .bold()
                              .padding(Edge::bottom, 8),
                          localizedAppText("onboarding.aboutApp").font(Font::title2())});
    View explanation = VStack(HorizontalAlignment::leading, std::nullopt,
                              {localizedAppText("onboarding.firstPage").font(Font::body())})
                           .frame(FlexibleFrame{.maxWidth = 400, .maxHeight = infinity});
    return page(VStack(HorizontalAlignment::center, std::nullopt, {logo, titles, explanation}),
                {primaryButtonStyle(Button("Continue", [self] { self.advanceStep(); }))});
}

View OnboardingView::permissionPage() const {
    OnboardingView self = *this;
    View content =
        VStack(HorizontalAlignment::center, std::nullopt,
               {Image("Onboarding-1").resizable().scaledToFit().frame(std::nullopt, 260),
                VStack(HorizontalAlignment::leading, std::nullopt,
                       {Text("authorise.prompt").font(Font::body()),
                        Button("Learn more.", [] { openLink(productPageURL("/help/permissions")); })
                            .buttonStyle(LinkButtonStyle())
                            .multilineTextAlignment(TextAlignment::leading)})
                    .frame(FlexibleFrame{.maxWidth = 400, .maxHeight = infinity})});
    return page(content, {primaryButtonStyle(Button("Continue", [self] { self.advanceStep(); }))});
}

View OnboardingView::shortcutPage() const {
    OnboardingView self = *this;
    // Read anew at each drawing, so using the shortcut while this page is open changes its
    // wording: a muted microphone gives "muted." above and "to unmute." below, a live one
    // "active." and "to mute."
    const bool muted = devicesMuted.wrappedValue();
    const std::string& appName = sharedAppName();
    std::vector<View> content{
        HStack(VerticalAlignment::top, 4,
               {Text("Your microphone is").font(Font::body()),
                Text(muted ? "muted." : "active.").font(Font::body()).bold()})
            .padding(Edge::top, 24),
        Image(statusImageName(IconType::large, 0, true), "Mic icon")
            .resizable()
            .scaledToFit()
            .frame(FlexibleFrame{.maxWidth = indicatorWidth, .maxHeight = indicatorHeight})
            .accessibilityLabel(appName)};
    // An enabled shortcut appears twice, first as symbols such as ⇧⌘K and then in words. Without
    // one a single line takes the place of both; the text about the preferences and the button
    // follow either way.
    if (keyEnabled.wrappedValue()) {
        const Font title = Font::title().bold();
        content.push_back(
            HStack(VerticalAlignment::top, 8,
                   {Text("Press").font(title),
                    Text(keyModifiersString.wrappedValue() + keyCodeString.wrappedValue())
                        .font(title)
                        .foregroundColor(Color::accentColor()),
                    Text(muted ? "to unmute." : "to mute.").font(title)}));
        content.push_back(
            Text(localizedTemplate("onboarding.expandedShortcut", expandedShortcutDescription()))
                .padding(Edge::top, 8)
                .font(Font::title2())
                .foregroundColor(Color::accentColor()));
    } else {
        content.push_back(Text("No shortcut assigned").font(Font::body()).bold());
    }
    content.push_back(Text("onboarding.preferences")
                          .font(Font::body())
                          .padding(Edge::bottom, 24)
                          .padding(Edge::top, 24));
    return page(VStack(HorizontalAlignment::center, std::nullopt, std::move(content)),
                {primaryButtonStyle(Button("Continue", [self] { self.advanceStep(); }))});
}

View OnboardingView::finishPage() const {
    View text = VStack(HorizontalAlignment::center, std::nullopt,
                       {HStack(VerticalAlignment::top, 4,
                               {Text("You're all set!")
                                    .font(Font::largeTitle())
                                    .bold()
                                    .padding(Edge::top, 24)
                                    .padding(Edge::bottom, 24)}),
                        VStack(HorizontalAlignment::leading, std::nullopt,
                               {localizedAppText("onboarding.oneLastThing")
                                    .multilineTextAlignment(TextAlignment::leading)
                                    .padding(Edge::bottom, 8),
                                Text("onboarding.analyticsExplainer")
                                    .multilineTextAlignment(TextAlignment::leading)
                                    .padding(Edge::bottom, 8),
                                Button("Read our privacy policy.",
                                       [] { openLink(productPageURL("/privacy")); })
                                    .buttonStyle(LinkButtonStyle())})})
                    .frame(FlexibleFrame{.maxWidth = 400, .maxHeight = infinity});
    // The toggle is bound to the setting itself, so a flip is stored at once and holds whichever
    // button ends the guide.
    View launchAtLogin =
        HStack(VerticalAlignment::bottom, std::nullopt,
               {Toggle(localizedTemplate("StartupView.launchAtLogin", sharedAppName()),
                       startOnLogin.projectedValue())})
            .padding(Edge::bottom, 16);
    // Both buttons finish the guide by storing the same flag and close nothing themselves. "Don't
    // Share" leaves collectData as it was.
    return page(VStack(HorizontalAlignment::center, std::nullopt, {text, launchAtLogin}),
                {secondaryButtonStyle(Button(
                     "Don't Share", [] { Defaults::set(K::hasCompletedOnboarding(), true); })),
                 primaryButtonStyle(Button("Share & Continue", [] {
                     // The consent is stored first, so that code reacting to
                     // hasCompletedOnboarding already finds the user's choice in place.
                     Defaults::set(K::collectData(), true);
                     Defaults::set(K::hasCompletedOnboarding(), true);
                 }))});
}
