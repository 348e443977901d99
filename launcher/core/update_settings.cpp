/*
 * Turns the build-time TVRC_UPDATE_* macros into one settings object, handed out by reference.
 */
#include "update_settings.h"

namespace Launcher {

const UpdateSettings& UpdateSettings::built() {
    // Built once, on the first call. The hosts are lowered because `UpdateFeed::accept` compares
    // lower-case names.
    static const UpdateSettings settings{
        QUrl(QStringLiteral("https://" TVRC_UPDATE_API_HOST "/repos/" TVRC_UPDATE_REPOSITORY
                            "/releases/latest")),
        QString::fromLatin1(TVRC_UPDATE_HOSTS).toLower().split(u',', Qt::SkipEmptyParts),
        QStringLiteral(TVRC_UPDATE_ROOTS),
        QByteArray::fromBase64(TVRC_UPDATE_AUTHORITY_KEY),
    };
    return settings;
}

} // namespace Launcher
