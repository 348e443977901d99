/*
 * Runs a TLS server on the loopback address that answers from a table of prepared replies and
 * records what was asked. makeCertificate has openssl write a key and a self-signed certificate;
 * the constructor loads such a pair and starts listening. Accepted sockets go to serve, which
 * collects bytes until the request head is complete, appends the parsed request to requests_ and
 * writes the reply that routes_ holds for its path. This work is driven by signals, so an event
 * loop has to run before a client gets an answer.
 */
#include "https_server.h"

#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>

namespace Launcher::Testing {

QString makeCertificate(const QString& folder, const QString& name) {
    const QString certificate = folder + u'/' + name + QStringLiteral(".pem");
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                   "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                   "subjectAltName=IP:127.0.0.1", "-keyout", folder + u'/' + name + ".key",
                   "-out", certificate});
    // waitForFinished is also false when the program could not be started, so a machine without
    // openssl gives the empty path too.
    if (!openssl.waitForFinished(30'000) || openssl.exitCode() != 0) {
        return {};
    }
    return certificate;
}

HttpsServer::HttpsServer(const QString& certificate, const QString& key) {
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificate(QSslCertificate::fromPath(certificate).value(0));
    QFile keyFile(key);
    keyFile.open(QIODevice::ReadOnly);
    tls.setPrivateKey(QSslKey(keyFile.readAll(), QSsl::Ec));
    server_.setSslConfiguration(tls);
    // No port is given, so the system picks a free one, which url() reads back.
    server_.listen(QHostAddress::LocalHost);
    QObject::connect(&server_, &QTcpServer::pendingConnectionAvailable, this, [this] {
        while (QTcpSocket* socket = server_.nextPendingConnection()) {
            serve(socket);
        }
    });
}

QUrl HttpsServer::url(const QByteArray& path) const {
    return QUrl(QStringLiteral("https://127.0.0.1:%1%2")
                    .arg(server_.serverPort())
                    .arg(QString::fromLatin1(path)));
}

void HttpsServer::serve(QTcpSocket* socket) {
    // A request head can arrive in several pieces, so the buffer outlives each readyRead call and
    // is freed with the socket.
    auto* received = new QByteArray;
    QObject::connect(socket, &QObject::destroyed, [received] { delete received; });
    QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    QObject::connect(socket, &QTcpSocket::readyRead, this, [this, socket, received] {
        received->append(socket->readAll());
        const qsizetype end = received->indexOf("\r\n\r\n");
        if (end < 0) {
            return;
        }
        const QList<QByteArray> lines = received->left(end).split('\n');
        Request request{lines.value(0).split(' ').value(1), {}};
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            request.headers.insert(lines[i].left(colon).trimmed().toLower(),
                                   lines[i].mid(colon + 1).trimmed());
        }
        requests_.append(request);
        // A path without a route gets a 404 with the body "{}".
        const Reply reply = routes_.value(request.path, Reply{404, "{}", true, {}});
        QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + " Answer\r\n"
                          "Connection: close\r\n";
        // Without a length the client learns the end of the body only from the closed connection.
        if (reply.sendLength) {
            head += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
        }
        if (!reply.location.isEmpty()) {
            head += "Location: " + reply.location + "\r\n";
        }
        socket->write(head + "\r\n" + reply.body);
        // Closes only after the pending reply bytes have been written.
        socket->disconnectFromHost();
    });
}

} // namespace Launcher::Testing
