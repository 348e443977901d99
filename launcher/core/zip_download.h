// Downloads one release zip straight into the work folder, reporting its
// progress; the finished file is renamed into place.
#pragma once

#include <functional>
#include <optional>

#include <QObject>
#include <QString>
#include <QUrl>

class QFile;
class QNetworkAccessManager;
class QNetworkReply;

namespace Launcher {

class ZipDownload : public QObject {
public:
    using Progress = std::function<void(qint64 received, qint64 total)>;
    // None when the zip is at the destination; otherwise why not.
    using Done = std::function<void(std::optional<QString> failure)>;

    // Whether a redirect may be followed to this address.
    using AcceptUrl = std::function<bool(const QUrl& url)>;

    // `trustedRoots`: a PEM file anchoring HTTPS, empty for the system's.
    // Redirects are followed only to addresses `acceptRedirect` accepts (the
    // feed's own rule for a zip's link); any other ends the download.
    ZipDownload(QString destination, qint64 fallbackTotal, Progress progress,
                QString trustedRoots, AcceptUrl acceptRedirect, QObject* parent = nullptr);
    ~ZipDownload() override;

    void start(const QUrl& url, Done done);
    // Stops the transfer; `done` is not called afterwards.
    void cancel();

private:
    void finished();
    void finish(std::optional<QString> failure);

    QString destination_;
    qint64 fallbackTotal_;
    Progress progress_;
    QString trustedRoots_;
    AcceptUrl acceptRedirect_;
    QNetworkAccessManager* network_;
    QNetworkReply* reply_ = nullptr;
    QFile* partial_ = nullptr;
    Done done_;
};

} // namespace Launcher
