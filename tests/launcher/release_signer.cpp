/*
 * Builds small launcher bundles and signs them by running openssl and the signing command as child
 * processes. The constructor makes four ed25519 key files, then the certificates that rest on
 * them, then reads the authority's public key back; ready_ turns true only when each step worked.
 * sign() reads the key and certificate files in folder_, so that folder must last as long as the
 * signer is used, while makeBundle() needs no keys.
 */
#include "release_signer.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "texts.h"

namespace Launcher::Testing {
namespace {

bool writeFile(const QString& path, const QByteArray& bytes, QFile::Permissions permissions = {}) {
    QFile file(path);
    if (!QDir().mkpath(QFileInfo(path).path()) || !file.open(QIODevice::WriteOnly) ||
        file.write(bytes) != bytes.size()) {
        return false;
    }
    file.close();
    return permissions == QFile::Permissions{} || file.setPermissions(permissions);
}

} // namespace

QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

ScopedVariable::ScopedVariable(const char* name, const QByteArray& value)
    : name_(name), had_(qEnvironmentVariableIsSet(name)), saved_(qgetenv(name)) {
    // The initialisers have saved the old state by now. The name is kept as a pointer, so its
    // string must outlive this object.
    qputenv(name, value);
}

ScopedVariable::~ScopedVariable() {
    // An unset variable and an empty one both read back as empty, so had_ decides between
    // restoring and unsetting.
    had_ ? qputenv(name_, saved_) : qunsetenv(name_);
}

bool ReleaseSigner::run(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    // A failed start, a run past 30 seconds, a crash and a non-zero exit code all count as
    // failure.
    return process.waitForFinished(30'000) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

ReleaseSigner::ReleaseSigner(const QString& folder) : folder_(folder) {
    const auto key = [&](const char* name) {
        return run("openssl", {"genpkey", "-algorithm", "ed25519", "-out",
                               folder_ + u'/' + name + ".pem"});
    };
    if (!key("authority") || !key("TEAM123") || !key("OTHER99") || !key("ROGUE00")) {
        return;
    }
    const auto certify = [&](const char* authority, const char* team) {
        return run(TVRC_SIGN, {"certify", folder_ + u'/' + authority + ".pem", team,
                               folder_ + u'/' + team + ".pem", folder_ + "/cert-" + team});
    };
    // ROGUE00 vouches for itself, so its certificate does not lead back to the authority's key.
    ready_ = certify("authority", "TEAM123") && certify("authority", "OTHER99") &&
             certify("ROGUE00", "ROGUE00");
    QProcess process;
    process.start(TVRC_SIGN, {"public-key", folder_ + "/authority.pem"});
    ready_ = ready_ && process.waitForFinished(30'000) && process.exitCode() == 0;
    authorityPublic_ = QByteArray::fromBase64(process.readAllStandardOutput().trimmed());
}

const ReleaseSigner& ReleaseSigner::shared() {
    // Statics are destroyed in reverse order, so the folder comes first: its key files then
    // outlast the signer.
    static const QTemporaryDir folder;
    static const ReleaseSigner signer{folder.path()};
    return signer;
}

bool ReleaseSigner::makeBundle(const QString& bundle, const QByteArray& version,
                               const QString& identifier) {
    const QByteArray id = (identifier.isEmpty() ? Texts::kBundleIdentifier : identifier).toUtf8();
    return writeFile(bundle + "/Info.json", R"({"CFBundleShortVersionString":")" + version +
                                                R"(","CFBundleIdentifier":")" + id + R"("})") &&
           writeFile(bundle + "/TobinVarrowCollection", "#!/bin/sh\necho " + version + "\n",
                     QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                         QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther) &&
           writeFile(bundle + "/Resources/engine/launch.py", "print('engine')\n");
}

bool ReleaseSigner::sign(const QString& bundle, const QString& team, const QString& identifier,
                         bool notarize) const {
    const QString id = identifier.isEmpty() ? Texts::kBundleIdentifier : identifier;
    return run(TVRC_SIGN, {"sign", bundle, id, folder_ + u'/' + team + ".pem",
                           folder_ + "/cert-" + team}) &&
           (!notarize || run(TVRC_SIGN, {"notarize", bundle, folder_ + "/authority.pem"}));
}

} // namespace Launcher::Testing
