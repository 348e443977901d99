/*
 * Streams a download into a `.part` file beside the destination and renames it only after the
 * transfer has succeeded, so an incomplete file does not appear under the final name. `start`
 * opens the file and connects the reply's signals, and every outcome it reports goes through
 * `finish`. `cancel` clears the callback first and so ends silently. Call `start` once per object,
 * since it replaces the reply and file pointers.
 */
#include "zip_download.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QTimer>

#include "texts.h"

namespace Launcher {
namespace {

constexpr int kStallTimeoutMs = 60'000;
constexpr int kWholeTransferMs = 1'800'000;
constexpr qsizetype kLongestDetail = 240;
const QString kRedirectRefused =
    QStringLiteral("The download was sent on to %1, which is not a host the update trusts.");

} // namespace

ZipDownload::ZipDownload(QString destination, qint64 fallbackTotal, Progress progress,
                         QString trustedRoots, AcceptUrl acceptRedirect, QObject* parent)
    : QObject(parent), destination_(std::move(destination)), fallbackTotal_(fallbackTotal),
      progress_(std::move(progress)), trustedRoots_(std::move(trustedRoots)),
      acceptRedirect_(std::move(acceptRedirect)), network_(new QNetworkAccessManager(this)) {}

ZipDownload::~ZipDownload() {
    cancel();
}

void ZipDownload::start(const QUrl& url, Done done) {
    done_ = std::move(done);
    partial_ = new QFile(destination_ + QStringLiteral(".part"), this);
    if (!partial_->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        const QString why = partial_->errorString();
        // Deferred to the event loop, so that `done` is not called from inside `start`.
        QTimer::singleShot(0, this, [this, why] { finish(why); });
        return;
    }
    QNetworkRequest request(url);
    request.setTransferTimeout(kStallTimeoutMs);
    request.setRawHeader("User-Agent", Texts::kUserAgent);
    // Qt holds each redirect until `redirectAllowed` is emitted, so the next address is judged
    // before it is requested.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::UserVerifiedRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    if (!trustedRoots_.isEmpty()) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setCaCertificates(QSslCertificate::fromPath(trustedRoots_));
        request.setSslConfiguration(tls);
    }
    reply_ = network_->get(request);
    // The stall timeout starts again whenever data moves, so a trickle could go on without end;
    // this caps the whole transfer at 30 minutes. The timer is bound to the reply and does nothing
    // once that is gone.
    QTimer::singleShot(kWholeTransferMs, reply_, &QNetworkReply::abort);
    connect(reply_, &QNetworkReply::readyRead, this, [this] { partial_->write(reply_->readAll()); });
    connect(reply_, &QNetworkReply::downloadProgress, this, [this](qint64 received, qint64 total) {
        // Qt reports -1 when the server states no length.
        progress_(received, total > 0 ? total : fallbackTotal_);
    });
    connect(reply_, &QNetworkReply::redirected, this, [this](const QUrl& next) {
        // Without an `acceptRedirect_` function every redirect is refused.
        if (acceptRedirect_ && acceptRedirect_(next)) {
            emit reply_->redirectAllowed();
            return;
        }
        // Disconnected first because `abort` emits `finished`, which would report the abort
        // instead of the refused host.
        reply_->disconnect(this);
        reply_->abort();
        partial_->close();
        partial_->remove();
        finish(kRedirectRefused.arg(next.toDisplayString()).left(kLongestDetail));
    });
    connect(reply_, &QNetworkReply::finished, this, &ZipDownload::finished);
}

void ZipDownload::cancel() {
    done_ = nullptr;
    if (reply_) {
        reply_->disconnect(this);
        reply_->abort();
        reply_->deleteLater();
        reply_ = nullptr;
    }
}

void ZipDownload::finished() {
    // Takes what arrived after the last `readyRead`.
    partial_->write(reply_->readAll());
    // QFile buffers writes, so a full disk may show only here; `close` returns no result.
    const bool written = partial_->flush();
    partial_->close();
    const int status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status != 0 && (status < 200 || status > 299)) {
        partial_->remove();
        finish(Texts::kDownloadHttpFailed.arg(status));
        return;
    }
    if (reply_->error() != QNetworkReply::NoError || !written) {
        partial_->remove();
        finish((written ? reply_->errorString() : partial_->errorString()).left(kLongestDetail));
        return;
    }
    // QFile::rename does not overwrite, so an older file has to go first.
    if (QFile::exists(destination_) && !QFile::remove(destination_)) {
        finish(QStringLiteral("%1 could not be replaced.").arg(destination_));
        return;
    }
    if (!partial_->rename(destination_)) {
        finish(partial_->errorString().left(kLongestDetail));
        return;
    }
    finish(std::nullopt);
}

void ZipDownload::finish(std::optional<QString> failure) {
    if (reply_) {
        reply_->deleteLater();
        reply_ = nullptr;
    }
    // Emptied before the call, so `done` runs at most once even if it leads back here.
    if (Done done = std::exchange(done_, nullptr)) {
        done(std::move(failure));
    }
}

} // namespace Launcher
