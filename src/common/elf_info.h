#pragma once

#include <string>
#include <string_view>

#include "common/assert.h"
#include "common/types.h"

namespace Common {

// Which game is running, as the host's start-up record gives it. Filled once
// during start-up, before the threads that read it exist; read-only after.
class ElfInfo {
public:
    void Fill(std::string_view serial, std::string_view title, u32 sdk_version,
              u32 psf_attributes) {
        game_serial = std::string{serial};
        game_title = std::string{title};
        raw_sdk_version = sdk_version;
        raw_psf_attributes = psf_attributes;
        initialized = true;
    }

    bool IsFilled() const {
        return initialized;
    }
    std::string_view GameSerial() const {
        ASSERT(initialized);
        return game_serial;
    }
    std::string_view Title() const {
        ASSERT(initialized);
        return game_title;
    }
    // This system never learns the application version: always empty.
    std::string_view AppVer() const {
        ASSERT(initialized);
        return app_version;
    }
    u32 RawSdkVersion() const {
        ASSERT(initialized);
        return raw_sdk_version;
    }
    const u32& GetPSFAttributes() const {
        ASSERT(initialized);
        return raw_psf_attributes;
    }
    u32 PsfAttributes() const {
        return GetPSFAttributes();
    }

private:
    bool initialized = false;
    std::string game_serial;
    std::string game_title;
    std::string app_version;
    u32 raw_sdk_version = 0;
    u32 raw_psf_attributes = 0;
};

} // namespace Common
