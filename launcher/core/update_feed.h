// The release feed: one HTTPS request for the latest-release document, and
// the rules that turn it into an answer for the running copy.
#pragma once

#include <functional>
#include <optional>
#include <variant>

#include <QJsonObject>
#include <QNetworkReply>
#include <QString>
#include <QUrl>

#include "update_settings.h"

class QObject;

namespace Launcher {

struct SemanticVersion;

// The release an update installs.
struct ReleaseInfo {
    QString tag;
    QString notes;
    QUrl zip;
    qint64 size = 0;
};

// A failure the self-update recognises; `message` is shown unchanged.
struct UpdateFailure {
    QString message;
};

// The answer of one check.
namespace UpdateAnswer {
struct Current {
    QString local;
};
struct Ahead {
    QString local;
    QString published;
};
struct Available {
    ReleaseInfo release;
    QString local;
};
struct Failed {
    QString message;
};
} // namespace UpdateAnswer
using UpdateCheck = std::variant<UpdateAnswer::Current, UpdateAnswer::Ahead,
                                 UpdateAnswer::Available, UpdateAnswer::Failed>;

// A request that got no response at all.
struct TransportError {
    QNetworkReply::NetworkError code = QNetworkReply::UnknownNetworkError;
    QString description;
};

class UpdateFeed {
public:
    struct Response {
        QByteArray body;
        int status = 0; // 0: not an HTTP response
    };
    struct Document {
        QJsonObject object;
        QUrl url;
    };
    struct Zip {
        QUrl url;
        qint64 size = 0;
    };

    explicit UpdateFeed(UpdateSettings settings = UpdateSettings::built());

    const QUrl& releaseApi() const { return settings_.releaseApi; }

    // Each answers once, on the main thread, unless `context` has gone.
    void load(const QString& currentVersion, QObject* context,
              std::function<void(UpdateCheck)> answer) const;
    void fetchDescription(QObject* context,
                          std::function<void(std::variant<Document, UpdateFailure>)> done) const;
    void data(const QUrl& url, QObject* context,
              std::function<void(std::variant<Response, UpdateFailure>)> done) const;

    static QString describe(const TransportError& error, const std::optional<QUrl>& url);
    static std::optional<Zip> resolveZip(const QJsonObject& document, const QUrl& base);
    static std::optional<QUrl> resolve(const QString& link, const QUrl& base);
    static QString display(const QString& text);
    bool accept(const QUrl& url) const;

    // The rules of a check once the document is in hand.
    UpdateCheck answer(const QString& local, const SemanticVersion& localVersion,
                       const QJsonObject& document) const;

private:
    UpdateSettings settings_;
};

} // namespace Launcher
