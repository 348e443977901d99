/*
 * Keeps one process-wide list of entry points, appended to by AddSymbol and searched linearly by
 * the lookup functions. Lookups return the first match in registration order, so a later duplicate
 * never replaces an earlier one.
 */
#include "core/loader/symbols_resolver.h"

#include <algorithm>
#include <vector>

namespace Core::Loader {
namespace {

struct Symbol {
    std::string nid;
    std::string library;
    std::string module;
    u64 address;
};

// Filled by the registrants on the start-up thread before the host resolves any
// name; read-only afterwards.
std::vector<Symbol>& Symbols() {
    // Built on the first call, so registration does not depend on the order in which static
    // objects are initialised.
    static std::vector<Symbol> symbols;
    return symbols;
}

} // namespace

void SymbolsResolver::AddSymbol(const char* nid, const char* library, const char* module,
                                SymbolType, u64 address) {
    // Each string is copied into the entry, so none may be null.
    Symbols().push_back(Symbol{nid, library, module, address});
}

u64 ResolveSymbol(std::string_view name) {
    // "abc#lib#mod" gives "abc"; without a '#', find returns npos and the whole name is the key.
    const std::string_view key = name.substr(0, name.find('#'));
    for (const Symbol& symbol : Symbols()) {
        if (symbol.nid.size() == key.size() && symbol.nid == key) {
            return symbol.address;
        }
    }
    return 0;
}

u32 SymbolCount() {
    return static_cast<u32>(Symbols().size());
}

u32 SymbolCount(std::string_view library) {
    return static_cast<u32>(std::ranges::count(Symbols(), library, &Symbol::library));
}

u64 ResolveLibrarySymbol(std::string_view library, std::string_view nid) {
    for (const Symbol& symbol : Symbols()) {
        if (symbol.library == library && symbol.nid == nid) {
            return symbol.address;
        }
    }
    return 0;
}

} // namespace Core::Loader
