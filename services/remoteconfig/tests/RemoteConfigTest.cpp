/*
 * Checks how a configuration value turns its bytes into text, number, boolean and JSON, and how a
 * configuration chooses between active, default and static values. The objects are built directly,
 * without a backend or a configured app, so values are put in by hand and the one fetch ends in an
 * error. A lookup yields a value object that remembers its source, and the typed views are worked
 * out from its bytes. The temporary home and bundle folder keep files apart from the real ones,
 * while the bundle path is process-wide and is set back at the end.
 */
#include "platform/bundle/NSBundleTesting.h"
#include "platform/log/LogTesting.h"
#include "services/remoteconfig/DIROdadevOvered.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/bundle/NSBundle.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/log/Log.h"
#include "services/remoteconfig/tests/LogLines.h"
#include "platform/testing/TemporaryFolder.h"
#include "platform/testing/TemporaryHome.h"

namespace {

// Builds the value from raw bytes marked as remote, so the typed views have to do the reading.
std::shared_ptr<DIROdadevOveredValue> value(const std::string& text) {
    return DIROdadevOveredValue::initWithData(Data(text.begin(), text.end()),
                                              DIROdadevOveredSource::Remote);
}

}  // namespace

TEST(DIROdadevOveredValue, TypedViewsOfTexts) {
    struct Case {
        const char* text;
        double number;
        bool boolean;
    };
    // The two views read the text separately. The number is the leading numeric part, so "12.5s"
    // gives 12.5, "2e" gives 2 and "true" gives 0. The boolean is not a test for a non-zero
    // number: "true" and "t" are true with number 0, while ".5" and "  +0.25" are false although
    // their numbers are not zero.
    const Case cases[] = {
        {"12.5s", 12.5, true}, {"1e3", 1000, true}, {"abc", 0, false},        {"true", 0, true},
        {"YES", 0, true},      {"t", 0, true},      {"10", 10, true},         {"007", 7, true},
        {"-1", -1, true},      {"false", 0, false}, {"no", 0, false},         {"0", 0, false},
        {"00", 0, false},      {"", 0, false},      {"  +0.25", 0.25, false}, {".5", 0.5, false},
        {"1.", 1, true},       {"-", 0, false},     {"2e", 2, true},
    };
    for (const auto& c : cases) {
        auto v = value(c.text);
        EXPECT_DOUBLE_EQ(v->numberValue(), c.number) << c.text;
        EXPECT_EQ(v->boolValue(), c.boolean) << c.text;
        // The text comes back unchanged, with leading spaces, signs and zeros kept.
        EXPECT_EQ(v->stringValue(), std::string(c.text));
    }
}

TEST(DIROdadevOveredValue, JSONViewAcceptsOnlyContainers) {
    EXPECT_EQ(value("[\"a\",\"b\"]")->JSONValue(), Value(Array{"a", "b"}));
    EXPECT_EQ(value("{\"x\":1}")->JSONValue(), Value(Dictionary{{"x", 1}}));

    VerboseServiceLog verbose;
    sim::LogCapture capture;
    // A bare number is refused although a JSON parser could read it, because only an array or an
    // object counts as a JSON view.
    EXPECT_FALSE(value("5")->JSONValue());
    EXPECT_FALSE(value("")->JSONValue());  // empty data is not absent data
    // One line for each of the two texts refused above.
    EXPECT_EQ(
        loggedCount(capture, "[Reruzera/RemoteConfig][I-RCN000065] Error parsing data as JSON."),
        2u);

    // Has no data at all, so the views are absent rather than empty, and the source falls to
    // static.
    DIROdadevOveredValue none;
    EXPECT_FALSE(none.JSONValue());
    EXPECT_FALSE(none.stringValue());
    EXPECT_EQ(none.source(), DIROdadevOveredSource::Static);
    EXPECT_EQ(loggedCount(capture, ""), 2u);
}

TEST(DIROdadevOveredValue, BytesThatAreNotUTF8HaveNoText) {
    // The byte 0xff cannot occur in UTF-8. The 0x31 after it is the digit 1, yet the number is 0
    // and the boolean false, because both views start from the text and there is none.
    auto v = DIROdadevOveredValue::initWithData(Data{0xff, 0x31}, DIROdadevOveredSource::Remote);
    EXPECT_FALSE(v->stringValue());
    EXPECT_EQ(v->numberValue(), 0);
    EXPECT_FALSE(v->boolValue());
    EXPECT_EQ(v->dataValue(), (Data{0xff, 0x31}));
    // Taken before the source is changed, so it shows that the copy has its own source and does
    // not follow the original.
    auto copy = v->copy();
    v->setSource(DIROdadevOveredSource::Default);
    EXPECT_EQ(copy->source(), DIROdadevOveredSource::Remote);
}

TEST(DIROdadevOvered, LookupPrefersActiveThenDefaultThenStatic) {
    // Declared before the configuration so that it is destroyed after it.
    sim::TemporaryHome home;
    DIROdadevOvered config("lookup-app");
    // Defaults of different types are all readable as text: 0.75 becomes "0.75" and true becomes
    // "1".
    config.setDefaults(Dictionary{{"muteToggleNotificationTime", 0.75},
                                  {"useBluetoothHogMode", true},
                                  {"count", 3},
                                  {"list", "[\"x\"]"}});
    EXPECT_EQ(config.configValueForKey("muteToggleNotificationTime")->stringValue(), "0.75");
    EXPECT_EQ(config.configValueForKey("useBluetoothHogMode")->stringValue(), "1");
    EXPECT_EQ(config.configValueForKey("count")->numberValue(), 3);
    EXPECT_EQ(config.configValueForKey("list")->source(), DIROdadevOveredSource::Default);

    // Puts an active value in without a fetch, so that "count" now has both an active and a
    // default value.
    config.activateValuesForTesting({{"count", "9"}});
    // Replaces the whole set of defaults and does not merge: "count" becomes 4 and "list" is gone.
    // The plain lookup still gives the active 9, and the 4 is reached by naming the source.
    config.setDefaults(Dictionary{{"count", 4}});
    EXPECT_EQ(config.objectForKeyedSubscript("count")->numberValue(), 9);
    EXPECT_EQ(config.configValueForKey("count", DIROdadevOveredSource::Default)->numberValue(), 4);
    // Asking one source by name gives null when it lacks the key, unlike the plain lookup, which
    // falls back to a static value. Callers that name a source have to check for null.
    EXPECT_EQ(config.configValueForKey("list", DIROdadevOveredSource::Remote), nullptr);
    EXPECT_EQ(config.configValueForKey("list")->source(),
              DIROdadevOveredSource::Static);  // defaults were replaced

    auto missing = config.configValueForKey("nothing");
    EXPECT_EQ(missing->source(), DIROdadevOveredSource::Static);
    EXPECT_EQ(missing->stringValue(), "");

    // Passing no dictionary clears the defaults and leaves the active "count" in place.
    config.setDefaults(std::nullopt);
    EXPECT_TRUE(config.allKeysFromSource(DIROdadevOveredSource::Default).empty());
    EXPECT_EQ(config.keysWithPrefix(""), (std::set<std::string>{"count"}));
    EXPECT_TRUE(config.keysWithPrefix("zzz").empty());
}

TEST(DIROdadevOvered, DefaultsFromTheBundleAndAFetchThatCompletesOnTheMainQueue) {
    sim::TemporaryHome home;
    namespace fs = std::filesystem;
    sim::TemporaryFolder folder("rc-bundle");
    const auto bundle = folder / "Test.app";
    fs::create_directories(bundle / "Contents/Resources");
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before the bundle is read.
    std::ofstream(bundle / "Contents/Info.plist")
        << R"(<?xml version="1.0"?><plist version="1.0"><dict><key>CFBundleIdentifier</key><string>t</string></dict></plist>)";
    // The default is a string that holds JSON text, not a plist array, so JSONValue has to parse
    // it below.
    std::ofstream(bundle / "Contents/Resources/RemoteConfigDefaults.plist")
        << R"(<?xml version="1.0"?><plist version="1.0"><dict><key>allowedOverrides</key><string>["useBluetoothHogMode"]</string></dict></plist>)";
    sim::setMainBundlePath(bundle.string());

    auto shared = std::make_shared<DIROdadevOvered>("bundle-app");
    auto& config = *shared;
    sim::LogCapture capture;
    // A missing file is only logged; the call neither throws nor returns an error.
    config.setDefaultsFromPlistFileName("Missing");
    EXPECT_EQ(loggedCount(capture,
                          "[Reruzera/RemoteConfig][I-RCN000037] The plist file 'Missing' could "
                          "not be found by Remote Config."),
              1u);
    config.setDefaultsFromPlistFileName("RemoteConfigDefaults");
    EXPECT_EQ(config.configValueForKey("allowedOverrides")->JSONValue(),
              Value(Array{"useBluetoothHogMode"}));

    bool done = false;
    config.fetchAndActivateWithCompletionHandler(
        [&](DIROdadevOveredFetchAndActivateStatus status, std::optional<NSError> error) {
            // No app to fetch for: an internal error, on the main queue.
            EXPECT_TRUE(NSThread::isMainThread());
            EXPECT_EQ(status, DIROdadevOveredFetchAndActivateStatus::Error);
            // If no error came, the empty NSError stands in and the code check fails, without an
            // empty optional being read.
            EXPECT_EQ(error.value_or(NSError()).code, 8003);
            done = true;
        });
    // The completion arrives on the main queue, which is this thread, so the loop has to be run
    // here; blocking instead would keep it from ever arriving.
    EXPECT_TRUE(sim::MainLoop::runUntil([&] { return done; }, std::chrono::seconds(10)));
    sim::setMainBundlePath("");
}
