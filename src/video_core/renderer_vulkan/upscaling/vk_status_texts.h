#pragma once

#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace Vulkan {

// Texts published to another thread as bare character pointers. A reader may
// hold a published pointer for as long as it likes, so a text's storage is
// never rewritten or freed: each distinct text is kept once for the life of
// the process and republished from there. The set stays as small as the
// number of distinct problem texts.
class StatusTexts {
public:
    // The pointer to publish for the text, or null for an empty one. Null
    // when the text equals the last one given (nothing new to publish); an
    // empty text forgets the last one, so that it is published again when it
    // comes back.
    struct Update {
        bool publish = false;
        const char* text = nullptr;
    };
    Update Offer(std::string_view text) {
        std::scoped_lock lock{mutex};
        if (text.empty()) {
            last = nullptr;
            return {true, nullptr};
        }
        if (last != nullptr && text == last) {
            return {};
        }
        auto it = kept.find(text);
        if (it == kept.end()) {
            it = kept.emplace(text).first;
        }
        last = it->c_str();
        return {true, last};
    }

private:
    std::mutex mutex;
    std::set<std::string, std::less<>> kept;
    const char* last = nullptr;
};

} // namespace Vulkan
