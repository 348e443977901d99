#include "core/signal_dispatch.h"

#include "common/assert.h"

namespace Core {

bool SignalDispatch::RegisterHandler(Handler handler, u32 priority) {
    std::lock_guard lock{register_mutex};
    const HandlerList* old_list = current.load(std::memory_order_acquire);
    const std::size_t count = old_list != nullptr ? old_list->count : 0;
    std::size_t position = 0;
    while (position < count && old_list->entries[position].priority < priority) {
        ++position;
    }
    if (position < count && old_list->entries[position].priority == priority) {
        return false;
    }
    ASSERT_MSG(lists_used < lists.size(), "Too many fault handlers");
    HandlerList& list = lists[lists_used++];
    for (std::size_t i = 0; i < position; ++i) {
        list.entries[i] = old_list->entries[i];
    }
    list.entries[position] = HandlerEntry{handler, priority};
    for (std::size_t i = position; i < count; ++i) {
        list.entries[i + 1] = old_list->entries[i];
    }
    list.count = count + 1;
    current.store(&list, std::memory_order_release);
    return true;
}

bool SignalDispatch::Dispatch(void* context, void* fault_address) const {
    const HandlerList* list = current.load(std::memory_order_acquire);
    if (list == nullptr) {
        return false;
    }
    for (std::size_t i = 0; i < list->count; ++i) {
        if (list->entries[i].handler(context, fault_address)) {
            return true;
        }
    }
    return false;
}

std::size_t SignalDispatch::HandlerCount() const {
    const HandlerList* list = current.load(std::memory_order_acquire);
    return list != nullptr ? list->count : 0;
}

} // namespace Core
