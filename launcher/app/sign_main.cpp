// tvrc-sign: makes the launcher's release signatures. Keys are Ed25519
// private keys in PEM files (openssl genpkey -algorithm ed25519).
//   tvrc-sign public-key KEY                   base64 public key, for the build
//   tvrc-sign certify AUTHORITY TEAM-ID TEAM-KEY CERTIFICATE-FOLDER
//   tvrc-sign sign BUNDLE IDENTIFIER TEAM-KEY CERTIFICATE-FOLDER
//   tvrc-sign notarize BUNDLE AUTHORITY
#include <cstdio>

#include <QCoreApplication>
#include <QStringList>

#include "bundle_signature.h"

namespace {

int usage() {
    std::fputs("usage: tvrc-sign public-key KEY\n"
               "       tvrc-sign certify AUTHORITY TEAM-ID TEAM-KEY CERTIFICATE-FOLDER\n"
               "       tvrc-sign sign BUNDLE IDENTIFIER TEAM-KEY CERTIFICATE-FOLDER\n"
               "       tvrc-sign notarize BUNDLE AUTHORITY\n",
               stderr);
    return 2;
}

int finish(const std::optional<QString>& error) {
    if (error) {
        std::fprintf(stderr, "tvrc-sign: %s\n", qPrintable(*error));
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    const QStringList a = application.arguments().mid(1);
    using namespace Launcher::BundleSigning;
    if (a.size() == 2 && a[0] == u"public-key") {
        const std::optional<QByteArray> key = publicKey(a[1]);
        if (!key) {
            return finish(QStringLiteral("not an Ed25519 private key: ") + a[1]);
        }
        std::printf("%s\n", key->toBase64().constData());
        return 0;
    }
    if (a.size() == 5 && a[0] == u"certify") {
        return finish(certifyTeam(a[1], a[2], a[3], a[4]));
    }
    if (a.size() == 5 && a[0] == u"sign") {
        return finish(sign(a[1], a[2], a[3], a[4]));
    }
    if (a.size() == 3 && a[0] == u"notarize") {
        return finish(notarize(a[1], a[2]));
    }
    return usage();
}
