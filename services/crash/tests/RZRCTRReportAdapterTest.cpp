/*
 * Builds a report adapter over a directory of record files, takes its transport bytes and decodes
 * them again with nanopb, so that the checks concern what a receiver would see. The decoding
 * callbacks collect the bytes fields and the files into one Decoded, and adapt() joins both halves
 * for the fixture's directory. The adapter reads the directory when it is created, so files must
 * be in place before that, and a log capture must already be open. Logged lines are flushed before
 * they are searched.
 */
#include "platform/log/LogTesting.h"
#include "services/crash/RZRCTRReportAdapter.h"

#include <gtest/gtest.h>
#include <pb_decode.h>

#include <filesystem>
#include <map>

#include "RZRCTRReport.pb.h"
#include "platform/log/Log.h"
#include "services/crash/RZRCTRInstallIdentifierModel.h"
#include "services/crash/tests/CrashTestSupport.h"
#include "services/util/ZVULoggerTesting.h"

namespace {

namespace fs = std::filesystem;

// What a receiver decodes from the adapter's bytes.
struct Decoded {
    // A map tells an empty field from a missing one: the first has its number as a key with an
    // empty string, the second has no key.
    std::map<int, std::string> fields;  // the bytes fields present on the wire
    int platform = 0;
    std::vector<std::pair<std::string, std::string>> files;
};

// nanopb hands a field's callback a stream limited to that field, so bytes_left is the field's
// length. A failed read gives an empty string, which looks the same as an empty field.
std::string readAll(pb_istream_t* stream) {
    std::string text(stream->bytes_left, '\0');
    if (!pb_read(stream, reinterpret_cast<pb_byte_t*>(text.data()), text.size())) text.clear();
    return text;
}

// Each bytes field present by its number.
bool decodeField(pb_istream_t* stream, const pb_field_t* field, void** arg) {
    (*static_cast<std::map<int, std::string>*>(*arg))[field->tag] = readAll(stream);
    return true;
}

// Called once for each entry of the repeated files field, so entries are appended in wire order.
// The inner message gets its own callbacks and a local map, both needed only until the inner
// pb_decode returns.
bool decodeFile(pb_istream_t* stream, const pb_field_t*, void** arg) {
    std::map<int, std::string> parts;
    rzrctr_ReportFile file = rzrctr_ReportFile_init_zero;
    file.filename = {{.decode = decodeField}, &parts};
    file.contents = {{.decode = decodeField}, &parts};
    // A false result makes the outer pb_decode fail as well, so one broken file turns the whole
    // decode into nullopt.
    if (!pb_decode(stream, rzrctr_ReportFile_fields, &file)) return false;
    // Field 1 is the name and field 2 the contents. Indexing the map gives an empty string for a
    // part that was absent.
    static_cast<std::vector<std::pair<std::string, std::string>>*>(*arg)->emplace_back(parts[1],
                                                                                       parts[2]);
    return true;
}

std::optional<Decoded> decode(const Data& bytes) {
    Decoded decoded;
    rzrctr_ReportMessage message = rzrctr_ReportMessage_init_zero;
    // One callback and one map serve the five fields, since the field's tag becomes the key. The
    // callbacks must be set before pb_decode runs.
    for (pb_callback_t* field :
         {&message.sdk_version, &message.zevera_app_id, &message.installation_id,
          &message.build_version, &message.display_version}) {
        *field = {{.decode = decodeField}, &decoded.fields};
    }
    message.files_payload.files = {{.decode = decodeFile}, &decoded.files};
    pb_istream_t stream = pb_istream_from_buffer(bytes.data(), bytes.size());
    if (!pb_decode(&stream, rzrctr_ReportMessage_fields, &message)) return std::nullopt;
    // A plain number, not a callback field: 0 here can mean that the platform was absent from the
    // wire.
    decoded.platform = message.platform;
    return decoded;
}

class ReportAdapterTest : public crashtest::CrashFixture {
  protected:
    void SetUp() override {
        CrashFixture::SetUp();
        // Kept for the whole test, so that the identifier written by the adapter can be compared
        // with the one this model returns.
        installIDModel_ = std::make_shared<RZRCTRInstallIdentifierModel>(
            RZRCTRInstallIdentifierModel::InstallationIDSource());
    }
    // An empty path stands for the fixture's own report directory. Bytes that do not decode record
    // a failure and give an empty Decoded, so the caller's checks can go on.
    Decoded adapt(const fs::path& directory = {}) {
        RZRCTRReportAdapter adapter((directory.empty() ? reportDir_ : directory).string(),
                                    "1:100:ios:abc", installIDModel_);
        auto decoded = decode(adapter.transportBytes());
        EXPECT_TRUE(decoded);
        return decoded.value_or(Decoded{});
    }
    std::shared_ptr<RZRCTRInstallIdentifierModel> installIDModel_;
};

TEST_F(ReportAdapterTest, MetadataSectionsFillTheIdentityFields) {
    struct Case {
        const char* name;
        const char* metadata;
        // Leaves out fields 3 and 5, which do not depend on the metadata and are added in the
        // loop.
        std::map<int, std::string> fields;
        int platform;
        // When null, the log must hold no complaint about reading JSON.
        const char* logged;
    };
    // The two build_version values go to different fields: the one under identity to 1, the one
    // under application to 6, where the number 42 becomes the text "42". A line that does not
    // parse costs nothing but itself, as the sections around it still fill their fields. A null
    // value or a missing section leaves an empty field.
    const Case cases[] = {
        {"all sections",
         "{\"identity\":{\"build_version\":\"4.2.0\",\"session_id\":\"s\"}}\n"
         "{\"host\":{\"platform\":\"Mac\"}}\n"
         "{\"application\":{\"build_version\":42,\"display_version\":\"1.0\"}}\n",
         {{1, "4.2.0"}, {6, "42"}, {7, "1.0"}},
         5,
         nullptr},
        {"empty line and broken line",
         "{\"identity\":{\"build_version\":\"4.2.0\"}}\r\n"
         "not json\n"
         "{\"host\":{\"platform\":\"ios\"}}\n"
         "\n"
         "{\"application\":{\"display_version\":\"2.0\"}}\n",
         {{1, "4.2.0"}, {6, ""}, {7, "2.0"}},
         1,
         "line (3)"},
        {"unknown platform and a null",
         "{\"host\":{\"platform\":\"watchos\"}}\n{\"application\":{\"build_version\":null}}\n",
         {{1, ""}, {6, ""}, {7, ""}},
         0,
         "Expected encodable string, but found NSNull instead."},
        {"no metadata", nullptr, {{1, ""}, {6, ""}, {7, ""}}, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the previous case's file, so that the case without metadata really has none.
        fs::remove(file("metadata.ctrrecord"));
        if (c.metadata) crashtest::writeFile(file("metadata.ctrrecord"), c.metadata);
        sim::LogCapture capture;
        const auto decoded = adapt();
        sim::flushZVULogger();
        auto expected = c.fields;
        expected[3] = "1:100:ios:abc";
        expected[5] = installIDModel_->installID();
        EXPECT_EQ(decoded.fields, expected);
        EXPECT_EQ(decoded.platform, c.platform);
        if (c.logged) {
            EXPECT_TRUE(capture.containsSubstring(c.logged)) << c.logged;
        } else {
            EXPECT_FALSE(capture.containsSubstring("Failed to read JSON"));
        }
    }
}

TEST_F(ReportAdapterTest, ThePayloadCarriesEveryRecordFileInPathOrder) {
    const std::pair<const char*, const char*> files[] = {
        {"metadata.ctrrecord", "{\"identity\":{}}\n"},
        {"signal.ctrrecord", "{\"signal\":{\"number\":11}}\n"},
        {"binary_images.ctrrecord", "{\"load\":{}}\n"},
        {"readme.txt", "not sent"},
        {"Frames.symbolicated", "{\"threads\":[]}\n"},
    };
    for (const auto& [name, contents] : files) crashtest::writeFile(file(name), contents);
    const auto decoded = adapt();
    // The order ignores case: "Frames" stands between "binary_images" and "metadata", while a
    // plain byte comparison would put the capital first. The text file is left out because its
    // name is not that of a record.
    const std::vector<std::pair<std::string, std::string>> expected{
        {"binary_images.ctrrecord", "{\"load\":{}}\n"},
        {"Frames.symbolicated", "{\"threads\":[]}\n"},
        {"metadata.ctrrecord", "{\"identity\":{}}\n"},
        {"signal.ctrrecord", "{\"signal\":{\"number\":11}}\n"},
    };
    EXPECT_EQ(decoded.files, expected);

    // Read once, at creation.
    RZRCTRReportAdapter adapter(reportDir_.string(), "app", installIDModel_);
    fs::remove_all(reportDir_);
    EXPECT_EQ(decode(adapter.transportBytes())->files.size(), 4u);
}

// Sizes past 16 bits (nanopb's own array sizes in the system's runtime) are
// written whole; a file that cannot be read refuses the report.
TEST_F(ReportAdapterTest, LargeFilesAreSentWholeAndUnreadableOnesRefuseTheReport) {
    // A length cut to 16 bits would turn 70,000 into 4,464, so any such narrowing shows in the
    // size check.
    std::string large(70000, ' ');
    // 7919 leaves 15 when divided by 26, so the text runs a, p, e, t and so on through the
    // alphabet before it repeats. Neighbouring letters differ, so misplaced data is likely to show
    // in the comparison.
    for (std::size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<char>('a' + i * 7919 % 26);
    crashtest::writeFile(file("log_a.ctrrecord"), large);
    RZRCTRReportAdapter adapter(reportDir_.string(), "app", installIDModel_);
    ASSERT_TRUE(adapter.isWhole());
    const auto decoded = decode(adapter.transportBytes());
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->files.size(), 1u);
    EXPECT_EQ(decoded->files[0].second.size(), large.size());
    // Compared as a bool so that a failure does not print 70,000 characters twice.
    EXPECT_TRUE(decoded->files[0].second == large);

    // A directory under a record's name is found like a record but cannot be read as a file, even
    // by root, whom file permissions would not stop.
    fs::create_directory(file("unreadable.ctrrecord"));
    sim::LogCapture capture;
    RZRCTRReportAdapter refused(reportDir_.string(), "app", installIDModel_);
    sim::flushZVULogger();
    // The large log is still readable, yet nothing is sent: one unreadable entry refuses the
    // report instead of leaving a gap in it.
    EXPECT_FALSE(refused.isWhole());
    EXPECT_TRUE(refused.transportBytes().empty());
    EXPECT_TRUE(capture.containsSubstring("Failed to read from"));
}

TEST_F(ReportAdapterTest, OnTheWireEmptyFieldsArePresentAndAZeroPlatformIsNot) {
    sim::LogCapture capture;
    // A missing directory, an empty app ID and no identifier model together leave each identity
    // field without a value.
    RZRCTRReportAdapter adapter((home_ / "missing").string(), "", nullptr);
    const Data bytes = adapter.transportBytes();
    sim::flushZVULogger();
    EXPECT_TRUE(capture.containsSubstring("Failed to find .ctrrecords from " +
                                          (home_ / "missing").string()));
    // Fields 1, 3, 5, 6 and 7, each with length 0; no platform, no payload.
    EXPECT_EQ(bytes, (Data{0x0a, 0x00, 0x1a, 0x00, 0x2a, 0x00, 0x32, 0x00, 0x3a, 0x00}));
    // Names match whatever their case, but "macos" is not a known name although "Mac" is, so it
    // gives the same 0 as an unknown platform.
    EXPECT_EQ(RZRCTRReportAdapter::protoPlatformFromString("TVOS"), 2);
    EXPECT_EQ(RZRCTRReportAdapter::protoPlatformFromString("macos"), 0);
}

}  // namespace
