// A small HTTPS server on 127.0.0.1 for the self-update tests, with a
// certificate made by `openssl` when the test runs.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSslServer>
#include <QString>
#include <QUrl>

namespace Launcher::Testing {

// Makes a self-signed certificate for 127.0.0.1 in `folder` ("NAME.pem" and
// "NAME.key"); returns the certificate's path, empty when openssl failed.
QString makeCertificate(const QString& folder, const QString& name);

class HttpsServer : public QObject {
public:
    struct Reply {
        int status = 200;
        QByteArray body;
        bool sendLength = true;
        QByteArray location; // a redirect target, sent as Location
    };
    struct Request {
        QByteArray path;
        QHash<QByteArray, QByteArray> headers; // names in lower case
    };

    // Serves with the certificate and key that makeCertificate made.
    HttpsServer(const QString& certificate, const QString& key);

    void route(const QByteArray& path, Reply reply) { routes_[path] = std::move(reply); }
    QUrl url(const QByteArray& path) const;
    const QList<Request>& requests() const { return requests_; }

private:
    void serve(QTcpSocket* socket);

    QSslServer server_;
    QHash<QByteArray, Reply> routes_;
    QList<Request> requests_;
};

} // namespace Launcher::Testing
