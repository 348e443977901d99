/*
 * Keeps fault handlers sorted by priority and offers each fault to them in that order.
 * Registration edits a copy of the current list and then swaps one pointer, so a concurrent reader
 * sees either the old list or the new one, whole.
 */
#include "core/signal_dispatch.h"

#include <algorithm>

namespace Core {

SignalDispatch::SignalDispatch() = default;
SignalDispatch::~SignalDispatch() = default;

bool SignalDispatch::RegisterHandler(Handler handler, u32 priority) {
    std::lock_guard lock{register_mutex};
    const HandlerList* old_list = current.load(std::memory_order_acquire);
    auto list = std::make_unique<HandlerList>();
    if (old_list != nullptr) {
        list->entries = old_list->entries;
    }
    auto& entries = list->entries;
    const auto position =
        std::lower_bound(entries.begin(), entries.end(), priority,
                         [](const HandlerEntry& entry, u32 key) { return entry.priority < key; });
    // With 10 and 20 registered, 15 goes between them, while a second 10 stops here and its
    // unpublished copy is discarded.
    if (position != entries.end() && position->priority == priority) {
        return false;
    }
    entries.insert(position, HandlerEntry{handler, priority});
    lists.push_back(std::move(list));
    // The release store pairs with the readers' acquire loads, so the entries are visible before
    // the pointer.
    current.store(lists.back().get(), std::memory_order_release);
    return true;
}

bool SignalDispatch::Dispatch(void* context, void* fault_address) const {
    const HandlerList* list = current.load(std::memory_order_acquire);
    if (list == nullptr) {
        return false;
    }
    for (const HandlerEntry& entry : list->entries) {
        if (entry.handler(context, fault_address)) {
            return true;
        }
    }
    return false;
}

std::size_t SignalDispatch::HandlerCount() const {
    const HandlerList* list = current.load(std::memory_order_acquire);
    return list != nullptr ? list->entries.size() : 0;
}

} // namespace Core
