#pragma once

#include <string>
#include <string_view>

#include "common/types.h"

namespace Common {

// The game's identity as the host's start-up record gives it.
class ElfInfo {
public:
    void Fill(std::string_view serial, std::string_view title, u32 sdk_version,
              u32 psf_attributes) {
        game_serial = std::string{serial};
        game_title = std::string{title};
        raw_sdk_version = sdk_version;
        raw_psf_attributes = psf_attributes;
        filled = true;
    }

    bool IsFilled() const {
        return filled;
    }
    const std::string& GameSerial() const {
        return game_serial;
    }
    const std::string& Title() const {
        return game_title;
    }
    u32 RawSdkVersion() const {
        return raw_sdk_version;
    }
    u32 PsfAttributes() const {
        return raw_psf_attributes;
    }

private:
    bool filled = false;
    std::string game_serial;
    std::string game_title;
    u32 raw_sdk_version = 0;
    u32 raw_psf_attributes = 0;
};

} // namespace Common
