// The release feed over real HTTPS on the loopback address, and the version
// and link rules it applies.
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include "https_server.h"
#include "semantic_version.h"
#include "update_feed.h"

namespace Launcher {
namespace {

std::optional<SemanticVersion> parsed(const char* text) {
    return SemanticVersion::parse(QString::fromUtf8(text));
}

TEST(SemanticVersionTest, ParsesTheAcceptedForms) {
    // A single v in either case, outer white space and build data are dropped, and missing parts
    // become 0, so "2" equals 2.0.0. "0a" may start with a zero because it is not all digits; "01"
    // is refused in the next test.
    const struct {
        const char* text;
        SemanticVersion expected;
    } cases[] = {
        {"v1.2", {1, 2, 0, {}}},
        {"  V1.2.0+build.7 \n", {1, 2, 0, {}}},
        {"2", {2, 0, 0, {}}},
        {"1.2.3-0", {1, 2, 3, {"0"}}},
        {"1.2.3-0a", {1, 2, 3, {"0a"}}},
        {"1.2.3-x-y.7", {1, 2, 3, {"x-y", "7"}}},
        {"9223372036854775807.0.0", {INT64_MAX, 0, 0, {}}},
    };
    for (const auto& c : cases) {
        const std::optional<SemanticVersion> version = parsed(c.text);
        ASSERT_TRUE(version) << c.text;
        EXPECT_EQ(*version, c.expected) << c.text;
    }
    EXPECT_EQ(parsed("1.2.0+a"), parsed("1.2.0+b"));
}

TEST(SemanticVersionTest, RefusesMalformedTexts) {
    // Only one v is removed, so "vv1.2.3" fails. Signs and inner spaces are refused although a
    // lenient number parser might take them, and 9223372036854775808 is one more than a signed
    // 64-bit part can hold.
    for (const char* text : {"", "v", "1.2.3.4", "01.2.3", "1..2", "1.2.x", "+1.2.3", "1.2.3-",
                             "1.2.3-a..b", "1.2.3-01", "1.2.3-a_b", "1.2.3-\xc3\xa9", "-1.2.3",
                             "1.+2.3", "1. 2.3", "9223372036854775808.0.0", "vv1.2.3"}) {
        EXPECT_FALSE(parsed(text)) << text;
    }
}

TEST(SemanticVersionTest, OrdersByPrecedence) {
    const char* chain[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                           "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",   "1.0.0",
                           "1.9.0",        "1.10.0",        "2.0.0"};
    // Compares every pair in both directions and each version with itself, where less-than must be
    // false. The chain includes pairs that text order would get wrong: beta.2 before beta.11 and
    // 1.9.0 before 1.10.0.
    for (size_t i = 0; i < std::size(chain); ++i) {
        for (size_t j = 0; j < std::size(chain); ++j) {
            EXPECT_EQ(*parsed(chain[i]) < *parsed(chain[j]), i < j) << chain[i] << " " << chain[j];
        }
    }
    // An all-digit identifier beyond 64 bits ranks as text, above numbers.
    EXPECT_TRUE(*parsed("1.0.0-5") < *parsed("1.0.0-99999999999999999999"));
    EXPECT_FALSE(SemanticVersion::number(QStringLiteral("99999999999999999999")));
}

// The notes carry outer white space on purpose, so that a test can see them arrive as "Fixes.".
QJsonObject release(const QString& tag, const QJsonArray& assets) {
    return {{"tag_name", tag}, {"body", "  Fixes.\n"}, {"assets", assets}};
}

// The size is a raw JSON value so that a test can pass text, a fraction or a huge number.
QJsonObject asset(const QString& name, const QString& link, const QJsonValue& size = 10) {
    return {{"name", name}, {"browser_download_url", link}, {"size", size}};
}

// Relative links resolve against this address: "x.zip" replaces the last segment, "latest", and
// gives .../releases/x.zip.
const QUrl kBase(QStringLiteral("https://api.example.invalid/repos/o/r/releases/latest"));

TEST(UpdateFeedRulesTest, ChoosesTheZip) {
    const auto chosen = [](const QJsonArray& assets) {
        return UpdateFeed::resolveZip(release("2.0.0", assets), kBase);
    };
    // The launcher's own zip wins over an earlier one with another name. Where no name matches, as
    // in the next list, the first zip is taken.
    auto zip = chosen({asset("Notes.ZIP", "https://example.invalid/n.zip"),
                       asset("Farrowind-Launcher.zip", "https://example.invalid/f.zip")});
    ASSERT_TRUE(zip);
    EXPECT_EQ(zip->url.toString(), "https://example.invalid/f.zip");
    zip = chosen({asset("a.zip", "https://example.invalid/a.zip", "12"),
                  asset("b.zip", "https://example.invalid/b.zip")});
    ASSERT_TRUE(zip);
    EXPECT_EQ(zip->url.toString(), "https://example.invalid/a.zip");
    // A size that is not a JSON number becomes 0 and does not disqualify the asset. A fraction is
    // cut, 12.7 to 12, and 1e300, too large for an integer, becomes 0 as well.
    EXPECT_EQ(zip->size, 0);
    zip = chosen({asset("a.zip", "x.zip", 12.7)});
    ASSERT_TRUE(zip);
    EXPECT_EQ(zip->url.toString(), "https://api.example.invalid/repos/o/r/releases/x.zip");
    EXPECT_EQ(zip->size, 12);
    EXPECT_EQ(chosen({asset("a.zip", "https://example.invalid/a.zip", 1e300)})->size, 0);
    EXPECT_FALSE(chosen({asset("a.dmg", "https://example.invalid/a.dmg")}));
    // One entry that is not an object spoils the whole list, even though a usable zip stands
    // before it.
    EXPECT_FALSE(chosen({asset("a.zip", "https://example.invalid/a.zip"), 7}));
}

TEST(UpdateFeedRulesTest, AcceptsOnlyHttpsOnListedHosts) {
    UpdateSettings settings;
    settings.hosts = {"example.invalid", "objects.example.invalid"};
    const UpdateFeed feed(settings);
    EXPECT_TRUE(feed.accept(QUrl("https://example.invalid/a.zip")));
    // The host is compared without regard to case, and port and query do not matter. It must match
    // a listed name in full: neither a subdomain nor a longer name that begins with a listed one
    // passes.
    EXPECT_TRUE(feed.accept(QUrl("https://OBJECTS.Example.invalid:8443/a.zip?x=1")));
    EXPECT_FALSE(feed.accept(QUrl("http://example.invalid/a.zip")));
    EXPECT_FALSE(feed.accept(QUrl("https://evil.example.invalid/a.zip")));
    EXPECT_FALSE(feed.accept(QUrl("https://example.invalid.evil/a.zip")));
    EXPECT_FALSE(feed.accept(QUrl("file:///tmp/a.zip")));
    // Trims the text and takes off one v only, so the second one stays.
    EXPECT_EQ(UpdateFeed::display(" vv2.1.0\n"), "v2.1.0");
}

// A feed served over HTTPS on 127.0.0.1, trusted through its own certificate.
class UpdateFeedTest : public testing::Test {
protected:
    static constexpr QByteArrayView kLatest = "/repos/o/r/releases/latest";

    // The order matters: the server needs the certificate and the key file written beside it, and
    // the feed address is known only once the server exists.
    void SetUp() override {
        ASSERT_TRUE(folder_.isValid());
        certificate_ = Testing::makeCertificate(folder_.path(), "server");
        ASSERT_FALSE(certificate_.isEmpty()) << "openssl could not make a certificate";
        server_ = std::make_unique<Testing::HttpsServer>(certificate_,
                                                         folder_.filePath("server.key"));
        settings_.releaseApi = server_->url(kLatest.toByteArray());
        // The first host is the test server itself; the second lets the asset links in the tables
        // pass the host rule.
        settings_.hosts = {"127.0.0.1", "example.invalid"};
        settings_.trustedRoots = certificate_;
    }

    void serve(int status, const QByteArray& body) {
        server_->route(kLatest.toByteArray(), {status, body, true, {}});
    }
    void serve(const QJsonObject& document) {
        serve(200, QJsonDocument(document).toJson());
    }

    // Turns the asynchronous load into a plain call by running the event loop until the answer is
    // in. The feed is a temporary that is gone before the wait begins, so a load must not depend
    // on its feed object staying alive. It is built from settings_ on each call, so a test may
    // change them between checks. Without an answer in 40 seconds the test fails and gets a Failed
    // value to go on with.
    UpdateCheck check(const QString& local) {
        std::optional<UpdateCheck> answer;
        QObject context;
        UpdateFeed(settings_).load(local, &context, [&](UpdateCheck a) { answer = a; });
        EXPECT_TRUE(QTest::qWaitFor([&] { return answer.has_value(); }, 40'000));
        return answer.value_or(UpdateAnswer::Failed{"no answer"});
    }

    QString failure(const QString& local) {
        const UpdateCheck answer = check(local);
        const auto* failed = std::get_if<UpdateAnswer::Failed>(&answer);
        // The placeholder matches no expected message, so an answer of another kind shows up as a
        // readable mismatch.
        return failed ? failed->message : QStringLiteral("(not failed)");
    }

    QTemporaryDir folder_;
    QString certificate_;
    std::unique_ptr<Testing::HttpsServer> server_;
    UpdateSettings settings_;
};

TEST_F(UpdateFeedTest, AnswersNewerCurrentAndAhead) {
    const QString zip = server_->url("/a.zip").toString();
    // The tag comes back without its V and line feed, while the local version is returned just as
    // it was passed, as " 2.0.0" shows below.
    serve(release("V2.1.0\n", {asset("Farrowind.zip", zip, 4096)}));
    const UpdateCheck newer = check("1.0");
    const auto* available = std::get_if<UpdateAnswer::Available>(&newer);
    ASSERT_TRUE(available);
    EXPECT_EQ(available->local, "1.0");
    EXPECT_EQ(available->release.tag, "2.1.0");
    EXPECT_EQ(available->release.notes, "Fixes.");
    EXPECT_EQ(available->release.zip.toString(), zip);
    EXPECT_EQ(available->release.size, 4096);

    ASSERT_EQ(server_->requests().size(), 1);
    const auto& headers = server_->requests().front().headers;
    EXPECT_EQ(headers.value("accept"), "application/vnd.github+json");
    EXPECT_EQ(headers.value("user-agent"), "farrowind-macos");
    EXPECT_FALSE(headers.contains("authorization"));

    // "1.0" and "V1.0.0" are equal because the missing part counts as 0. The release has no
    // assets: a zip is needed only when the published version is newer.
    serve(release("V1.0.0", {}));
    const UpdateCheck current = check("1.0");
    ASSERT_TRUE(std::holds_alternative<UpdateAnswer::Current>(current));
    EXPECT_EQ(std::get<UpdateAnswer::Current>(current).local, "1.0");

    serve(release("1.9.9", {}));
    const UpdateCheck ahead = check(" 2.0.0");
    ASSERT_TRUE(std::holds_alternative<UpdateAnswer::Ahead>(ahead));
    EXPECT_EQ(std::get<UpdateAnswer::Ahead>(ahead).local, " 2.0.0");
    EXPECT_EQ(std::get<UpdateAnswer::Ahead>(ahead).published, "1.9.9");
}

TEST_F(UpdateFeedTest, GivesTheMessageOfEachFailedAnswer) {
    const QString endpoint = settings_.releaseApi.toString();
    const struct {
        int status;
        QByteArray body;
        QString message;
    } cases[] = {
        {403, R"({"message":"API rate limit exceeded"})",
         "GitHub refused the update check (HTTP 403). API rate limit exceeded."},
        {404, R"({"message":"Not Found"})",
         "The update link is not reachable (HTTP 404). Not Found. GitHub hides releases of a "
         "private repository, so this check fails until the repository is public. Asked " +
             endpoint + "."},
        {502, "<html><body>Bad gateway</body></html>", "The update feed answered HTTP 502."},
        {500, R"({"message":7})", "The update feed answered HTTP 500."},
        {200, R"([{"tag_name":"2.0.0"}])", "The update feed was not a release description."},
        {200, "not json", "The update feed was not a release description."},
        {200, R"({"body":"x"})", "The update feed did not include a version."},
        {200, R"({"tag_name":" \n"})", "The update feed did not include a version."},
        {200, R"({"tag_name":2})", "The update feed did not include a version."},
        {200, R"({"tag_name":" v2.x "})", "The published version \u201cv2.x\u201d is not a semantic version."},
        {200, R"({"tag_name":"v2.0.0","assets":[{"name":"a.dmg","browser_download_url":"https://example.invalid/a.dmg"}]})",
         "Version 2.0.0 has no .zip download."},
        {200, R"({"tag_name":"v2.0.0","assets":[{"name":"a.zip","browser_download_url":"http://example.invalid/a.zip"}]})",
         "The download link for 2.0.0 is not a release zip this app can use."},
        {200, R"({"tag_name":"v2.0.0","assets":[{"name":"a.zip","browser_download_url":"https://elsewhere.invalid/a.zip"}]})",
         "The download link for 2.0.0 is not a release zip this app can use."},
    };
    for (const auto& c : cases) {
        serve(c.status, c.body);
        EXPECT_EQ(failure("1.0.0"), c.message) << c.status << " " << c.body.constData();
    }
}

TEST_F(UpdateFeedTest, UnparsableLocalVersionSendsNoRequest) {
    serve(release("2.0.0", {}));
    // The underscore is not allowed in an identifier. A newer release is being served, so the
    // empty request list shows that the local version is checked before anything is sent.
    EXPECT_EQ(failure("1.0-beta_1"),
              "This copy's version \u201c1.0-beta_1\u201d is not a semantic version.");
    EXPECT_TRUE(server_->requests().isEmpty());
}

TEST_F(UpdateFeedTest, TransportFailuresNameTheHost) {
    serve(release("2.0.0", {}));
    // Trusts a certificate the server does not use, so the handshake fails although the server is
    // up.
    settings_.trustedRoots = Testing::makeCertificate(folder_.path(), "stranger");
    EXPECT_EQ(failure("1.0.0"),
              "The update link could not be trusted. 127.0.0.1 failed its certificate check.");

    // The right root goes back first; the failure that follows can then only come from the server
    // being gone. settings_ still holds its address.
    settings_.trustedRoots = certificate_;
    server_.reset();
    EXPECT_EQ(failure("1.0.0"), "The update link is not reachable. 127.0.0.1 did not answer.");

    // Without an address there is no host to name, so general words take its place. An error with
    // no sentence of its own falls back to the general message followed by the network layer's
    // text, even when an address is given.
    EXPECT_EQ(UpdateFeed::describe({QNetworkReply::HostNotFoundError, "x"}, std::nullopt),
              "The update link is not reachable. the update server could not be found.");
    EXPECT_EQ(UpdateFeed::describe({QNetworkReply::ProtocolFailure, "Broken"}, kBase),
              "Could not check for an update. Broken");
}

} // namespace
} // namespace Launcher
