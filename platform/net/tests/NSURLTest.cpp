/*
 * Checks how URL text is parsed, resolved, encoded and redirected to a local service base. The
 * first two tests work on values alone. The last two set a base for the whole process, through
 * sim::setServiceHostOverride or the LUMBREL_SERVICE_BASE_URL environment variable, and compare
 * what sim::resolveServiceURL returns. They clear it afterwards, since later resolves in the same
 * process would otherwise be redirected too.
 */
#include "platform/log/LogTesting.h"
#include "platform/net/NSURL.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/log/Log.h"
#include "platform/net/NSURLSession.h"
#include "platform/net/NSURLSessionTesting.h"

TEST(NSURLTest, ParsesAndResolvesWithCurlsRules) {
    auto url = NSURL::URLWithString("https://api.example.com:8443/a/b%20c?x=1&y=2");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme(), "https");
    EXPECT_EQ(url->host(), "api.example.com");
    EXPECT_EQ(url->port(), 8443);
    EXPECT_EQ(url->path(), "/a/b c");
    EXPECT_EQ(url->query(), "x=1&y=2");
    EXPECT_EQ(url->lastPathComponent(), "b c");

    struct Case {
        const char* reference;
        const char* expected;
    };
    // Resolution starts from the base path without its last segment: /a/b%20c leaves /a/, and ../d
    // climbs from there to /d. A leading slash replaces path and query but keeps scheme, host and
    // port; an absolute reference replaces everything.
    for (const Case& c : {Case{"../d", "https://api.example.com:8443/d"},
                          Case{"/root?q", "https://api.example.com:8443/root?q"},
                          Case{"http://other.org/x", "http://other.org/x"}}) {
        auto resolved = NSURL::URLWithString(c.reference, *url);
        ASSERT_TRUE(resolved) << c.reference;
        EXPECT_EQ(resolved->absoluteString(), c.expected);
    }
    EXPECT_FALSE(NSURL::URLWithString(""));
    EXPECT_FALSE(NSURL::URLWithString("not a url"));
}

TEST(NSURLTest, FileURLsKeepTheirPathThroughEncoding) {
    auto file = NSURL::fileURLWithPath("/tmp/a dir/ZVUUpload_temp_x");
    EXPECT_TRUE(file.isFileURL());
    // The path goes in raw, is percent-encoded in the string form and comes back decoded from
    // path().
    EXPECT_EQ(file.absoluteString(), "file:///tmp/a%20dir/ZVUUpload_temp_x");
    EXPECT_EQ(file.path(), "/tmp/a dir/ZVUUpload_temp_x");
    EXPECT_EQ(NSURL::fileURLWithPath("/tmp/a dir").URLByAppendingPathComponent("b c").path(),
              "/tmp/a dir/b c");
    // The component is added to the path, ahead of the query, so /p?q=1 becomes /p/x?q=1.
    EXPECT_EQ(
        NSURL::URLWithString("http://h/p?q=1")->URLByAppendingPathComponent("x").absoluteString(),
        "http://h/p/x?q=1");
}

TEST(NSURLTest, ServiceOverrideMapsEveryRemoteHostButNotLoopback) {
    sim::setServiceHostOverride("http://127.0.0.1:4000/");
    struct Case {
        const char* url;
        const char* fetched;
    };
    // The base supplies scheme, host and port. Its trailing slash does not double up with /v1, the
    // query survives, the fragment is dropped and an empty path becomes /.
    for (const Case& c :
         {Case{"https://svc.example.com/v1/x?y=1#frag", "http://127.0.0.1:4000/v1/x?y=1"},
          Case{"https://svc.example.com", "http://127.0.0.1:4000/"},
          Case{"http://127.0.0.1:9/keep", "http://127.0.0.1:9/keep"},
          Case{"file:///tmp/x", "file:///tmp/x"}}) {
        EXPECT_EQ(sim::resolveServiceURL(*NSURL::URLWithString(c.url)).absoluteString(), c.fetched)
            << c.url;
    }
    sim::clearServiceHostOverride();
    EXPECT_EQ(
        sim::resolveServiceURL(*NSURL::URLWithString("https://svc.example.com/a")).absoluteString(),
        "https://svc.example.com/a");
}

TEST(NSURLTest, OnlyALoopbackServiceBaseIsUsed) {
    const std::string remote = "https://svc.example.com/v1/x?y=1";
    struct Case {
        const char* base;
        const char* fetched;  // nullptr: refused, the URL is fetched as it is
    };
    for (const Case& c : {
             Case{"http://127.0.0.1:4000", "http://127.0.0.1:4000/v1/x?y=1"},
             Case{"http://127.45.6.7:4000/", "http://127.45.6.7:4000/v1/x?y=1"},
             Case{"http://localhost:4000", "http://localhost:4000/v1/x?y=1"},
             Case{"http://LOCALHOST:4000", "http://LOCALHOST:4000/v1/x?y=1"},
             Case{"http://[::1]:4000", "http://[::1]:4000/v1/x?y=1"},
             Case{"http://10.0.0.8:4000", nullptr},
             Case{"http://svc.attacker.test", nullptr},
             Case{"http://127.0.0.1.attacker.test:4000", nullptr},
             Case{"http://localhost.attacker.test", nullptr},
             Case{"http://128.0.0.1", nullptr},
             Case{"http://[::2]:4000", nullptr},
             Case{"ftp://127.0.0.1/", nullptr},
             Case{"not a url", nullptr},
         }) {
        SCOPED_TRACE(c.base);
        for (bool fromEnvironment : {true, false}) {
            if (fromEnvironment)
                ::setenv("LUMBREL_SERVICE_BASE_URL", c.base, 1);
            else
                sim::setServiceHostOverride(c.base);
            sim::LogCapture capture;
            auto fetched = sim::resolveServiceURL(*NSURL::URLWithString(remote)).absoluteString();
            EXPECT_EQ(fetched, c.fetched ? c.fetched : remote);
            sim::resolveServiceURL(*NSURL::URLWithString(remote));  // logged once only
            const auto records = capture.records();
            if (c.fetched) {
                EXPECT_TRUE(records.empty());
            } else if (fromEnvironment) {
                // Each refused environment base expects a record of its own, so logging once per
                // process would fail from the second refused row on.
                ASSERT_EQ(records.size(), 1u);
                EXPECT_EQ(records[0].level, OSLogType::Error);
                EXPECT_NE(records[0].text.find(c.base), std::string::npos);
            }
            ::unsetenv("LUMBREL_SERVICE_BASE_URL");
            // Both sources are cleared whichever was set; a leftover environment value would still
            // be present in the override pass.
            sim::clearServiceHostOverride();
        }
    }
}
