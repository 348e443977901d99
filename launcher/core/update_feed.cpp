/*
 * Fetches the latest-release JSON and turns it into one of four answers for the running version. A
 * check starts in `load`, which parses the local version before making a request.
 * `fetchDescription` then sends the request through `data` and insists on a JSON object, and
 * `answer` compares the versions and picks a zip. Failures travel through the same callbacks as an
 * `UpdateFailure`, whose message ends up in `UpdateAnswer::Failed`. The settings are the only
 * state and are not changed here, so checks do not depend on one another.
 */
#include "update_feed.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslConfiguration>

#include "semantic_version.h"
#include "texts.h"

namespace Launcher {
namespace {

constexpr int kRequestTimeoutMs = 30'000;

// A missing member, one of another JSON type and a blank string all come out empty, so a caller
// cannot tell them apart.
QString trimmedText(const QJsonValue& value) {
    return value.isString() ? value.toString().trimmed() : QString();
}

// The `message` member of an error body as " message.", or nothing.
QString errorDetail(const QByteArray& body) {
    // A body that is not JSON parses to a null document with an empty object, so the lookup finds
    // nothing and the detail stays empty.
    const QJsonValue message = QJsonDocument::fromJson(body).object().value(u"message");
    return message.isString() ? u' ' + message.toString() + u'.' : QString();
}

// A JSON number as a byte count, the fraction dropped; 0 for anything else,
// including numbers beyond 64 bits.
qint64 byteCount(const QJsonValue& value) {
    const double bytes = value.toDouble(0.0);
    // Just under 2^63 (about 9.22e18), because casting a double outside the range of qint64 is
    // undefined behaviour.
    constexpr double kLimit = 9.2e18;
    return value.isDouble() && bytes > -kLimit && bytes < kLimit ? static_cast<qint64>(bytes) : 0;
}

// `detail` brings its own leading space and full stop, or is empty: status 500 with the message
// "Busy" ends in "500. Busy.", and without a message in "500.".
QString statusMessage(int status, const QString& detail, const QUrl& endpoint) {
    using namespace Texts;
    if (status == 403) {
        return kUpdateRefused + detail;
    }
    if (status == 404) {
        return kUpdateNotFound + detail + kUpdatePrivateRepository +
               endpoint.toString(QUrl::FullyEncoded) + u'.';
    }
    return kUpdateFeedAnswered + QString::number(status) + u'.' + detail;
}

} // namespace

UpdateFeed::UpdateFeed(UpdateSettings settings) : settings_(std::move(settings)) {}

void UpdateFeed::data(const QUrl& url, QObject* context,
                      std::function<void(std::variant<Response, UpdateFailure>)> done) const {
    QNetworkRequest request(url);
    request.setTransferTimeout(kRequestTimeoutMs);
    request.setRawHeader("Accept", Texts::kFeedAccept);
    request.setRawHeader("User-Agent", Texts::kUserAgent);
    if (!settings_.trustedRoots.isEmpty()) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        // This replaces the default CA list for the request rather than adding to it.
        tls.setCaCertificates(QSslCertificate::fromPath(settings_.trustedRoots));
        request.setSslConfiguration(tls);
    }
    // Each request gets its own manager without a parent. The manager owns the reply, so deleting
    // it in the handler below frees both.
    auto* network = new QNetworkAccessManager();
    QNetworkReply* reply = network->get(request);
    const QPointer<QObject> receiver(context);
    // The manager, not `context`, is the connection's context object, so the handler still runs
    // and frees the manager after `context` has gone. `receiver` is null by then, or from the
    // start if `context` was null, and `done` is dropped.
    QObject::connect(reply, &QNetworkReply::finished, network,
                     [network, reply, url, receiver, done = std::move(done)] {
                         network->deleteLater();
                         if (!receiver) {
                             return;
                         }
                         const QVariant status =
                             reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
                         // The status is looked at before the error because Qt also reports an
                         // error for answers such as 404. Those must arrive as a `Response`, so
                         // that `fetchDescription` can read the message in their body.
                         if (status.isValid()) {
                             done(Response{reply->readAll(), status.toInt()});
                         } else if (reply->error() != QNetworkReply::NoError) {
                             done(UpdateFailure{
                                 describe({reply->error(), reply->errorString()}, url)});
                         } else {
                             // Neither a status nor an error means that the scheme was not HTTP,
                             // for example a local file. `fetchDescription` accepts status 0 as
                             // success.
                             done(Response{reply->readAll(), 0});
                         }
                     });
}

void UpdateFeed::fetchDescription(
    QObject* context, std::function<void(std::variant<Document, UpdateFailure>)> done) const {
    // Copied into the callback, which therefore does not refer to this feed and may outlive it.
    const QUrl endpoint = settings_.releaseApi;
    data(endpoint, context, [endpoint, done = std::move(done)](auto result) {
        if (const auto* failure = std::get_if<UpdateFailure>(&result)) {
            done(*failure);
            return;
        }
        const Response& response = std::get<Response>(result);
        if (response.status != 0 && (response.status < 200 || response.status > 299)) {
            done(UpdateFailure{
                statusMessage(response.status, errorDetail(response.body), endpoint)});
            return;
        }
        const QJsonDocument json = QJsonDocument::fromJson(response.body);
        // Text that does not parse gives a null document, so this one test turns away broken JSON
        // and top-level arrays alike.
        if (!json.isObject()) {
            done(UpdateFailure{Texts::kUpdateNotRelease});
            return;
        }
        done(Document{json.object(), endpoint});
    });
}

void UpdateFeed::load(const QString& currentVersion, QObject* context,
                      std::function<void(UpdateCheck)> answer) const {
    const std::optional<SemanticVersion> local = SemanticVersion::parse(currentVersion);
    if (!local) {
        const QString message = Texts::kLocalVersionPrefix + currentVersion + Texts::kNotSemantic;
        // Queued, so that `answer` runs after `load` has returned, as on the network path, and is
        // dropped if `context` is destroyed first.
        QMetaObject::invokeMethod(
            context, [answer, message] { answer(UpdateAnswer::Failed{message}); },
            Qt::QueuedConnection);
        return;
    }
    // The callback holds its own copy of the feed, so the caller's may be destroyed before the
    // reply arrives.
    fetchDescription(context, [feed = *this, currentVersion, local = *local,
                               answer = std::move(answer)](auto result) {
        if (const auto* failure = std::get_if<UpdateFailure>(&result)) {
            answer(UpdateAnswer::Failed{failure->message});
            return;
        }
        answer(feed.answer(currentVersion, local, std::get<Document>(result).object));
    });
}

// The versions are compared before the assets are looked at, so a missing zip or a refused link is
// a failure only when the published version is newer. `local` is the text to show, `localVersion`
// the value to compare.
UpdateCheck UpdateFeed::answer(const QString& local, const SemanticVersion& localVersion,
                               const QJsonObject& document) const {
    using namespace Texts;
    const QString tag = trimmedText(document.value(u"tag_name"));
    if (tag.isEmpty()) {
        return UpdateAnswer::Failed{kUpdateNoVersion};
    }
    const std::optional<SemanticVersion> published = SemanticVersion::parse(tag);
    if (!published) {
        return UpdateAnswer::Failed{kPublishedVersionPrefix + tag + kNotSemantic};
    }
    const QString shown = display(tag);
    if (*published == localVersion) {
        return UpdateAnswer::Current{local};
    }
    if (*published < localVersion) {
        return UpdateAnswer::Ahead{local, shown};
    }
    const std::optional<Zip> zip = resolveZip(document, settings_.releaseApi);
    if (!zip) {
        return UpdateAnswer::Failed{kVersionPrefix + shown + kNoZipSuffix};
    }
    // `resolveZip` does not look at the host, so its choice is checked here. A refused link ends
    // the check without trying another asset.
    if (!accept(zip->url)) {
        return UpdateAnswer::Failed{kZipLinkPrefix + shown + kZipLinkRefusedSuffix};
    }
    const QString notes = trimmedText(document.value(u"body"));
    return UpdateAnswer::Available{ReleaseInfo{shown, notes, zip->url, zip->size}, local};
}

QString UpdateFeed::describe(const TransportError& error, const std::optional<QUrl>& url) {
    using namespace Texts;
    const QString host = url && !url->host().isEmpty() ? url->host() : kUpdateServer;
    switch (error.code) {
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::BackgroundRequestNotAllowedError:
        return kUpdateOffline;
    case QNetworkReply::HostNotFoundError:
        return kUpdateUnreachable + host + kHostNotFoundSuffix;
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::TimeoutError:
    // A transfer timeout aborts the reply, which Qt can report as a cancellation as well as a
    // timeout, so both codes share one text.
    case QNetworkReply::OperationCanceledError:
        return kUpdateUnreachable + host + kHostSilentSuffix;
    case QNetworkReply::SslHandshakeFailedError:
        return kUpdateUntrusted + host + kCertificateSuffix;
    default:
        return kCouldNotCheck + error.description;
    }
}

// Returns the first usable zip whose name contains kPreferredZipName, otherwise the first usable
// zip. With `a.zip` before a preferred one, `a.zip` is only remembered and the later one is
// returned. Missing assets give none.
std::optional<UpdateFeed::Zip> UpdateFeed::resolveZip(const QJsonObject& document,
                                                       const QUrl& base) {
    const QJsonArray assets = document.value(u"assets").toArray();
    for (const QJsonValue& asset : assets) {
        // One entry that is not an object voids the whole list, even when a usable zip stands
        // before it.
        if (!asset.isObject()) {
            return std::nullopt;
        }
    }
    std::optional<Zip> first;
    for (const QJsonValue& value : assets) {
        const QJsonObject asset = value.toObject();
        const QJsonValue name = asset.value(u"name");
        const QJsonValue link = asset.value(u"browser_download_url");
        if (!name.isString() || !name.toString().toLower().endsWith(u".zip") ||
            !link.isString()) {
            continue;
        }
        const std::optional<QUrl> url = resolve(link.toString(), base);
        if (!url) {
            continue;
        }
        const QJsonValue size = asset.value(u"size");
        const Zip zip{*url, byteCount(size)};
        // The name is lowered and the search is case-sensitive, so kPreferredZipName has to be
        // lower case to match.
        if (name.toString().toLower().contains(Texts::kPreferredZipName)) {
            return zip;
        }
        if (!first) {
            first = zip;
        }
    }
    return first;
}

// A valid link with a scheme is kept as it is; anything else is taken as a name beside `base`.
// With the base path `/repos/latest`, the link `app.zip` becomes `/repos/app.zip` on the same
// host, and the base's query and fragment are dropped.
std::optional<QUrl> UpdateFeed::resolve(const QString& link, const QUrl& base) {
    const QUrl url(link, QUrl::StrictMode);
    if (url.isValid() && !url.scheme().isEmpty()) {
        return url;
    }
    QUrl beside = base.adjusted(QUrl::RemoveFilename | QUrl::RemoveQuery | QUrl::RemoveFragment);
    beside.setPath(beside.path() + link);
    if (!beside.isValid()) {
        return std::nullopt;
    }
    return beside;
}

// Removes a single leading letter: "v1.5.0" is shown as "1.5.0", but "vv1" as "v1".
QString UpdateFeed::display(const QString& text) {
    QString shown = text.trimmed();
    if (shown.startsWith(u'v') || shown.startsWith(u'V')) {
        shown.remove(0, 1);
    }
    return shown;
}

// The host must equal a listed name, so a subdomain needs its own entry. It is lowered because the
// list is kept in lower case.
bool UpdateFeed::accept(const QUrl& url) const {
    return url.scheme() == u"https" && !url.host().isEmpty() &&
           settings_.hosts.contains(url.host().toLower());
}

} // namespace Launcher
