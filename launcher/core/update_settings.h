// Where the self-update looks and whom it trusts, fixed when the launcher is
// built (see the TVRC_UPDATE_* cache variables); tests pass their own.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace Launcher {

struct UpdateSettings {
    // The latest-release document of the launcher's repository.
    QUrl releaseApi;
    // Lower-case host names a release zip may be downloaded from.
    QStringList hosts;
    // A PEM file of the certificates that anchor HTTPS; empty: the system's.
    QString trustedRoots;
    // The release authority's Ed25519 public key (32 bytes); empty: no
    // download is ever accepted.
    QByteArray authorityKey;

    static const UpdateSettings& built();
};

} // namespace Launcher
