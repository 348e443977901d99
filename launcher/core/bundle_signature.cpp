/*
 * Makes and checks a bundle's seal: a JSON manifest of the files' digests and modes, tied to a
 * release authority by a chain of Ed25519 signatures. When signing, certifyTeam makes the
 * certificate that sign copies into the bundle beside the manifest, and notarize then signs that
 * finished manifest. Checking runs the chain from the authority's public key to the team key, the
 * manifest and the files on disk. Both sides share one walk of the bundle and one way of writing
 * digests and modes, so a change to either must suit both. Signatures cover the stored bytes
 * exactly, so JSON is parsed but not written anew before a check.
 */
#include "bundle_signature.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <memory>

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>

namespace Launcher {
namespace {

// Length in bytes of a raw Ed25519 public key. Keys of another length are refused before OpenSSL
// reads from the buffer.
constexpr qsizetype kKeySize = 32;
// Signing and checking both find the seal by these names, so renaming one makes bundles sealed
// earlier fail their checks.
const QString kSealFolder = QStringLiteral("_CodeSignature");
const QString kManifest = QStringLiteral("manifest.json");
const QString kManifestSignature = QStringLiteral("manifest.sig");
const QString kCertificate = QStringLiteral("team.json");
const QString kCertificateSignature = QStringLiteral("team.sig");
const QString kNotarization = QStringLiteral("notarization.sig");

// The deleters hand OpenSSL objects to unique_ptr, so the early returns below need no clean-up of
// their own.
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// Left to itself, OpenSSL frees what it keeps, for the process and for each
// thread, when the process exits. A thread that used it may still be ending
// then: a pool thread that checked a signature, or Qt's network thread after
// a download's TLS, which its owner waits for only until the thread's own
// clean-up begins. That clean-up and OpenSSL's at exit both took the thread's
// state (freed twice) or neither did (left behind). Told before its first use
// to leave its state to the process's end, OpenSSL keeps it to the last, and
// every thread frees its own as it ends. Set as this file is loaded: before
// main, and so before anything in the launcher or in Qt uses OpenSSL.
[[maybe_unused]] const bool kStateKeptToExit =
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

// None means the file could not be opened; an empty file gives an empty array, which then fails as
// a signature, key or certificate.
std::optional<QByteArray> readFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    return file.readAll();
}

bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    // QFile buffers writes, so the flush is part of the result: an error such as a full disk may
    // not show until then.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size() && file.flush();
}

// Null when the file can't be read, holds no private key in PEM form, or holds a key of another
// kind.
Key privateKey(const QString& path) {
    const std::optional<QByteArray> pem = readFile(path);
    if (!pem) {
        return nullptr;
    }
    // The BIO reads straight from the memory of pem without copying it, so pem has to outlive it.
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem->constData(), static_cast<int>(pem->size())));
    Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    // The PEM reader also accepts RSA and other keys, hence the test of the type.
    return key && EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_ED25519 ? std::move(key) : nullptr;
}

// Signs the whole message in one call, as Ed25519 needs; none when the key or any OpenSSL step
// fails.
std::optional<QByteArray> signBytes(const QString& keyPath, const QByteArray& message) {
    const Key key = privateKey(keyPath);
    std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
    // No digest is named because Ed25519 does its own hashing; OpenSSL refuses one given here.
    if (!key || !context ||
        EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        return std::nullopt;
    }
    size_t length = 0;
    const auto* data = reinterpret_cast<const unsigned char*>(message.constData());
    // With no buffer given, this call just reports the signature's length, which sizes the array
    // for the real call below.
    if (EVP_DigestSign(context.get(), nullptr, &length, data, message.size()) != 1) {
        return std::nullopt;
    }
    QByteArray signature(static_cast<qsizetype>(length), '\0');
    if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       data, message.size()) != 1) {
        return std::nullopt;
    }
    return signature;
}

// False covers a wrong signature as well as an unusable key or an OpenSSL failure, so callers
// can't tell them apart.
bool verifyBytes(const QByteArray& publicKey, const QByteArray& message,
                 const QByteArray& signature) {
    // The key may come from settings and be empty or of any length, while the call below reads
    // kKeySize bytes whatever the array holds.
    if (publicKey.size() != kKeySize) {
        return false;
    }
    const Key key(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(publicKey.constData()),
        kKeySize));
    std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
    if (!key || !context ||
        EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        return false;
    }
    // OpenSSL returns 0 or a negative number for the different failures, so the result is compared
    // with 1 and not taken as a truth value.
    return EVP_DigestVerify(context.get(),
                            reinterpret_cast<const unsigned char*>(signature.constData()),
                            signature.size(),
                            reinterpret_cast<const unsigned char*>(message.constData()),
                            message.size()) == 1;
}

QString sealPath(const QString& bundle, const QString& name) {
    return bundle + u'/' + kSealFolder + u'/' + name;
}

// Every entry of the bundle outside the seal folder, by relative path, with
// its lstat mode.
QMap<QString, mode_t> bundleEntries(const QString& bundle) {
    QMap<QString, mode_t> entries;
    // Hidden and System bring in dot files, dangling links and special files; without them such
    // entries would be neither signed nor reported as added. The iterator lists links to folders
    // but does not descend into them.
    QDirIterator walk(bundle, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                      QDirIterator::Subdirectories);
    const QDir root(bundle);
    while (walk.hasNext()) {
        const QString path = walk.next();
        const QString relative = root.relativeFilePath(path);
        // The seal can't list itself, since writing it would change what it describes. The added
        // slash keeps a sibling such as "_CodeSignature2" in the result.
        if (relative == kSealFolder || relative.startsWith(kSealFolder + u'/')) {
            continue;
        }
        // Zeroed so that a failed lstat leaves mode 0, which is neither file, folder nor link:
        // sign then refuses the entry and checkFiles reports it. lstat and not stat, so that a
        // link shows as a link.
        struct stat status {};
        ::lstat(QFile::encodeName(path).constData(), &status);
        entries.insert(relative, status.st_mode);
    }
    return entries;
}

// Lower-case hex of the file's content, read as a stream; empty when the file can't be opened or
// read, which sign turns into an error.
QString sha256(const QString& path) {
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file)) {
        return {};
    }
    return QString::fromLatin1(hash.result().toHex());
}

// Permission bits in octal, with set-user, set-group and sticky bits but without the file type:
// mode 0100755 gives "755", 0104755 gives "4755". The text is compared as it stands, so sign and
// checkFiles must both use this form.
QString modeText(mode_t mode) {
    return QString::number(mode & 07777, 8);
}

// The parsed content of the team certificate; key is the raw public key, decoded from base64.
struct Certificate {
    QString team;
    QByteArray key;
};

// Bytes that aren't a JSON object give an empty object, so they end in the same refusal as a
// missing team or a key of the wrong length. It checks form and not signature; verify does that
// before it calls this.
std::optional<Certificate> readCertificate(const QByteArray& bytes) {
    const QJsonObject object = QJsonDocument::fromJson(bytes).object();
    const QString team = object.value(u"team").toString();
    const QByteArray key = QByteArray::fromBase64(object.value(u"key").toString().toLatin1());
    if (team.isEmpty() || key.size() != kKeySize) {
        return std::nullopt;
    }
    return Certificate{team, key};
}

// Status 1 with one line naming the bundle and the reason; assess answers its rejections with 3
// instead.
ToolResult failed(const QString& bundle, const QString& why) {
    return {1, bundle + QStringLiteral(": ") + why + u'\n'};
}

// The seal folder is the one part of the bundle the manifest cannot list:
// it may hold the seal's own files, each a plain file, and nothing else.
std::optional<QString> checkSealFolder(const QString& bundle) {
    static const QStringList kSealFiles{kManifest, kManifestSignature, kCertificate,
                                        kCertificateSignature, kNotarization};
    const QString folder = bundle + u'/' + kSealFolder;
    struct stat status {};
    // The folder itself is tested because bundleEntries skips that name whatever it is, and
    // reading through a linked folder would work without a sign of it.
    if (::lstat(QFile::encodeName(folder).constData(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        return QStringLiteral("a link is not allowed: ") + kSealFolder;
    }
    QDirIterator walk(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                      QDirIterator::Subdirectories);
    const QDir root(bundle);
    while (walk.hasNext()) {
        const QString path = walk.next();
        const QString relative = root.relativeFilePath(path);
        if (::lstat(QFile::encodeName(path).constData(), &status) != 0) {
            return QStringLiteral("a sealed resource is missing: ") + relative;
        }
        if (S_ISLNK(status.st_mode)) {
            return QStringLiteral("a link is not allowed: ") + relative;
        }
        // The full relative path is compared as well as the name, so
        // "_CodeSignature/manifest.json" passes but "_CodeSignature/sub/manifest.json" does not;
        // the folder "sub" is refused too.
        const bool sealFile = relative == kSealFolder + u'/' + walk.fileName() &&
                              kSealFiles.contains(walk.fileName());
        if (!sealFile || !S_ISREG(status.st_mode)) {
            return QStringLiteral("a file was added: ") + relative;
        }
    }
    return std::nullopt;
}

// The file checks of the seal; none when every listed file is present and
// unchanged and nothing else is there.
std::optional<QString> checkFiles(const QString& bundle, const QJsonArray& files) {
    // Everything found on disk; each listed file is taken out once it matches, so what remains is
    // unlisted. With a and b in the manifest and a, b and c on disk, c remains and is reported as
    // added.
    QMap<QString, mode_t> present = bundleEntries(bundle);
    for (const QJsonValue& value : files) {
        const QJsonObject file = value.toObject();
        const QString path = file.value(u"path").toString();
        const auto entry = present.find(path);
        // Listed paths are looked up among the walked entries, so one that leads out of the bundle
        // or into the seal folder counts as missing. So does a path listed twice, as its first
        // match was removed.
        if (path.isEmpty() || entry == present.end()) {
            return QStringLiteral("a sealed resource is missing: ") + path;
        }
        // Tested before the digest, because opening a link would hash its target.
        if (S_ISLNK(*entry)) {
            return QStringLiteral("a link is not allowed: ") + path;
        }
        if (!S_ISREG(*entry) || sha256(bundle + u'/' + path) != file.value(u"sha256").toString() ||
            modeText(*entry) != file.value(u"mode").toString()) {
            return QStringLiteral("a sealed resource is modified: ") + path;
        }
        present.erase(entry);
    }
    for (auto entry = present.cbegin(); entry != present.cend(); ++entry) {
        if (S_ISLNK(entry.value())) {
            return QStringLiteral("a link is not allowed: ") + entry.key();
        }
        // Folders may remain, since sign leaves them out of the manifest.
        if (!S_ISDIR(entry.value())) {
            return QStringLiteral("a file was added: ") + entry.key();
        }
    }
    return checkSealFolder(bundle);
}

} // namespace

Ed25519SigningTools::Ed25519SigningTools(QByteArray authorityKey)
    : authorityKey_(std::move(authorityKey)) {}

// Each step rests on the one before: the authority's key vouches for the certificate, the
// certificate's key for the manifest, and the manifest for the files. The order must stay, or
// content would be used before its signature was checked. The notarization plays no part here;
// assess covers it.
ToolResult Ed25519SigningTools::verify(const QString& bundle) const {
    const auto certificate = readFile(sealPath(bundle, kCertificate));
    const auto certificateSignature = readFile(sealPath(bundle, kCertificateSignature));
    const auto manifest = readFile(sealPath(bundle, kManifest));
    const auto manifestSignature = readFile(sealPath(bundle, kManifestSignature));
    if (!certificate || !certificateSignature || !manifest || !manifestSignature) {
        return failed(bundle, QStringLiteral("code object is not signed at all"));
    }
    if (!verifyBytes(authorityKey_, *certificate, *certificateSignature)) {
        return failed(bundle, QStringLiteral("the team certificate is not signed by the release authority"));
    }
    const std::optional<Certificate> team = readCertificate(*certificate);
    if (!team) {
        return failed(bundle, QStringLiteral("the team certificate is malformed"));
    }
    // The same bytes that pass here are parsed below, so the file list is the one the team key
    // signed.
    if (!verifyBytes(team->key, *manifest, *manifestSignature)) {
        return failed(bundle, QStringLiteral("the manifest signature is invalid"));
    }
    const QJsonValue files = QJsonDocument::fromJson(*manifest).object().value(u"files");
    if (!files.isArray()) {
        return failed(bundle, QStringLiteral("the manifest is malformed"));
    }
    if (const std::optional<QString> why = checkFiles(bundle, files.toArray())) {
        return failed(bundle, *why);
    }
    return {0, bundle + QStringLiteral(": valid on disk\n") + bundle +
                   QStringLiteral(": satisfies its Designated Requirement\n")};
}

// Reports what the seal files say without checking any signature, so the answer counts for
// something once verify has passed on the same bundle. A missing or malformed certificate still
// gives status 0, with the team "not set"; a missing identifier drops its line.
ToolResult Ed25519SigningTools::display(const QString& bundle) const {
    const auto manifest = readFile(sealPath(bundle, kManifest));
    if (!manifest) {
        return failed(bundle, QStringLiteral("code object is not signed at all"));
    }
    QString output = QStringLiteral("Executable=") + bundle + u'\n';
    const QJsonValue identifier = QJsonDocument::fromJson(*manifest).object().value(u"identifier");
    if (identifier.isString()) {
        output += QStringLiteral("Identifier=") + identifier.toString() + u'\n';
    }
    const auto certificate = readFile(sealPath(bundle, kCertificate));
    const std::optional<Certificate> team =
        certificate ? readCertificate(*certificate) : std::nullopt;
    output += QStringLiteral("TeamIdentifier=") + (team ? team->team : QStringLiteral("not set")) +
              u'\n';
    return {0, output};
}

// Checks the authority's signature on the manifest and doesn't look at the files, so it
// complements verify and can't replace it.
ToolResult Ed25519SigningTools::assess(const QString& bundle) const {
    const auto manifest = readFile(sealPath(bundle, kManifest));
    const auto notarization = readFile(sealPath(bundle, kNotarization));
    // verifyBytes would refuse such a key as well; the separate test gives a launcher without a
    // usable key its own message.
    if (authorityKey_.size() != kKeySize) {
        return {3, bundle + QStringLiteral(": rejected\nno release authority key is built in\n")};
    }
    if (!manifest || !notarization || !verifyBytes(authorityKey_, *manifest, *notarization)) {
        return {3, bundle + QStringLiteral(": rejected\nsource=no release authority signature\n")};
    }
    return {0, bundle + QStringLiteral(": accepted\nsource=Release Authority\n")};
}

namespace BundleSigning {

std::optional<QByteArray> publicKey(const QString& privateKeyPath) {
    const Key key = privateKey(privateKeyPath);
    // In and out: the room in raw on the way in, the bytes written on the way out.
    size_t length = kKeySize;
    QByteArray raw(kKeySize, '\0');
    if (!key || EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(raw.data()),
                                            &length) != 1) {
        return std::nullopt;
    }
    return raw;
}

// Puts the team id and the public half of the team key in a certificate, signs it with the
// authority's private key and writes both files, making the folder if needed. The files are
// written after both keys have proved usable.
std::optional<QString> certifyTeam(const QString& authorityKey, const QString& teamId,
                                   const QString& teamKey, const QString& certificateFolder) {
    const std::optional<QByteArray> key = publicKey(teamKey);
    if (!key || teamId.isEmpty()) {
        return QStringLiteral("the team key is not an Ed25519 private key");
    }
    const QByteArray certificate =
        QJsonDocument(QJsonObject{{"team", teamId}, {"key", QString::fromLatin1(key->toBase64())}})
            .toJson(QJsonDocument::Compact);
    const std::optional<QByteArray> signature = signBytes(authorityKey, certificate);
    if (!signature) {
        return QStringLiteral("the authority key is not an Ed25519 private key");
    }
    if (!QDir().mkpath(certificateFolder) ||
        !writeFile(certificateFolder + u'/' + kCertificate, certificate) ||
        !writeFile(certificateFolder + u'/' + kCertificateSignature, *signature)) {
        return QStringLiteral("the certificate could not be written to ") + certificateFolder;
    }
    return std::nullopt;
}

// Builds and signs the manifest in memory and reads the certificate before touching the old seal,
// so an error up to that point leaves the bundle as it was. The certificate must carry the public
// half of teamKey, or verify will reject the manifest signature.
std::optional<QString> sign(const QString& bundlePath, const QString& identifier,
                            const QString& teamKey, const QString& certificateFolder) {
    // Entries are named relative to the bundle, wherever it was named from.
    const QString bundle = QFileInfo(bundlePath).absoluteFilePath();
    // isDir follows links, so a link to a folder needs its own test.
    if (!QFileInfo(bundle).isDir() || QFileInfo(bundle).isSymLink()) {
        return bundlePath + QStringLiteral(" is not a folder");
    }
    QJsonArray files;
    const QMap<QString, mode_t> entries = bundleEntries(bundle);
    // QMap keeps the paths sorted, so the manifest's order doesn't depend on the order in which
    // the disk lists them.
    for (auto entry = entries.cbegin(); entry != entries.cend(); ++entry) {
        if (S_ISDIR(entry.value())) {
            continue;
        }
        // The seal allows nothing else, so nothing else is signed.
        if (!S_ISREG(entry.value())) {
            return entry.key() + QStringLiteral(" is not a plain file or folder");
        }
        const QString digest = sha256(bundle + u'/' + entry.key());
        if (digest.isEmpty()) {
            return QStringLiteral("the digest of ") + entry.key() +
                   QStringLiteral(" could not be made");
        }
        files.append(QJsonObject{{"path", entry.key()},
                                 {"sha256", digest},
                                 {"mode", modeText(entry.value())}});
    }
    // These exact bytes are signed and later written; formatting them again in between would break
    // the signature.
    const QByteArray manifest = QJsonDocument(QJsonObject{{"identifier", identifier}, {"files", files}})
                                    .toJson(QJsonDocument::Indented);
    const std::optional<QByteArray> signature = signBytes(teamKey, manifest);
    if (!signature) {
        return QStringLiteral("the team key is not an Ed25519 private key");
    }
    const auto certificate = readFile(certificateFolder + u'/' + kCertificate);
    const auto certificateSignature = readFile(certificateFolder + u'/' + kCertificateSignature);
    if (!certificate || !certificateSignature) {
        return QStringLiteral("no team certificate in ") + certificateFolder;
    }
    // Clears files of an earlier seal, among them a notarization that covered the old manifest.
    // Notarize therefore has to run after the last sign.
    QDir(bundle + u'/' + kSealFolder).removeRecursively();
    if (!QDir().mkpath(bundle + u'/' + kSealFolder) ||
        !writeFile(sealPath(bundle, kManifest), manifest) ||
        !writeFile(sealPath(bundle, kManifestSignature), *signature) ||
        !writeFile(sealPath(bundle, kCertificate), *certificate) ||
        !writeFile(sealPath(bundle, kCertificateSignature), *certificateSignature)) {
        return QStringLiteral("the signature could not be written into ") + bundle;
    }
    return std::nullopt;
}

// Signs the manifest as it lies on disk, so sign must have run first. The new file lands in the
// seal folder, which the manifest leaves out and checkSealFolder allows by name, so the team's
// seal still holds afterwards.
std::optional<QString> notarize(const QString& bundle, const QString& authorityKey) {
    const auto manifest = readFile(sealPath(bundle, kManifest));
    if (!manifest) {
        return bundle + QStringLiteral(" is not signed");
    }
    const std::optional<QByteArray> signature = signBytes(authorityKey, *manifest);
    if (!signature) {
        return QStringLiteral("the authority key is not an Ed25519 private key");
    }
    if (!writeFile(sealPath(bundle, kNotarization), *signature)) {
        return QStringLiteral("the notarization could not be written into ") + bundle;
    }
    return std::nullopt;
}

} // namespace BundleSigning
} // namespace Launcher
