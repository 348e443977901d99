// The launcher's code signature, standing in for the Mac's code signing and
// notarisation. A signed bundle holds, in "_CodeSignature":
//   "manifest.json"      signing identifier; every file with SHA-256 and mode
//   "manifest.sig"       the team key's Ed25519 signature of the manifest
//   "team.json"          the team's certificate: team id and public key
//   "team.sig"           the release authority's signature of the certificate
//   "notarization.sig"   the release authority's signature of the manifest
// The authority's public key is built into the launcher (UpdateSettings).
#pragma once

#include <optional>

#include <QByteArray>
#include <QString>

namespace Launcher {

// What a signing tool answers: its exit status and everything it wrote.
struct ToolResult {
    int status = 1;
    QString output;
};

// The three questions the update asks of a downloaded copy.
class SigningTools {
public:
    virtual ~SigningTools() = default;
    // The whole seal: certificate, manifest signature, every file listed
    // and unchanged, nothing unlisted, no link. Status 0 when it holds.
    virtual ToolResult verify(const QString& bundle) const = 0;
    // "Identifier=" and "TeamIdentifier=" lines of the signature.
    virtual ToolResult display(const QString& bundle) const = 0;
    // Status 0 when the release authority signed the manifest.
    virtual ToolResult assess(const QString& bundle) const = 0;
};

class Ed25519SigningTools final : public SigningTools {
public:
    // `authorityKey`: the authority's raw 32-byte public key.
    explicit Ed25519SigningTools(QByteArray authorityKey);

    ToolResult verify(const QString& bundle) const override;
    ToolResult display(const QString& bundle) const override;
    ToolResult assess(const QString& bundle) const override;

private:
    QByteArray authorityKey_;
};

// Signing, for the release command and the tests. Keys are PEM files of
// Ed25519 private keys; each returns an error text or none.
namespace BundleSigning {

std::optional<QString> certifyTeam(const QString& authorityKey, const QString& teamId,
                                   const QString& teamKey, const QString& certificateFolder);
std::optional<QString> sign(const QString& bundle, const QString& identifier,
                            const QString& teamKey, const QString& certificateFolder);
std::optional<QString> notarize(const QString& bundle, const QString& authorityKey);
// The raw public key of a private key file (base64 goes into the settings).
std::optional<QByteArray> publicKey(const QString& privateKey);

} // namespace BundleSigning

} // namespace Launcher
