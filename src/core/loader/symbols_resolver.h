#pragma once

#include <string>
#include <string_view>

#include "common/types.h"

namespace Core::Loader {

enum class SymbolType : int {
    Function = 0,
};

// The registration interface the guest libraries receive. It has no state:
// every registration lands in the one process-wide table of entry points.
class SymbolsResolver {
public:
    void AddSymbol(const char* nid, const char* library, const char* module, SymbolType type,
                   u64 address);
};

// Address of the first entry point whose identifier equals the part of name
// before its first '#', or 0.
u64 ResolveSymbol(std::string_view name);

u32 SymbolCount();

// Entries added under one library, and an identifier's address in it (0 when absent).
u32 SymbolCount(std::string_view library);
u64 ResolveLibrarySymbol(std::string_view library, std::string_view nid);

} // namespace Core::Loader
