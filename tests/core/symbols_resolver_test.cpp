/*
 * Registers three symbols with the resolver and looks them up through the C interface by the text
 * before the first '#'; the library and module written after it do not affect the result.
 */
#include <gtest/gtest.h>

#include "core/loader/symbols_resolver.h"
#include "shim/quarngpu.h"

namespace {

TEST(SymbolTable, ResolvesByTheIdentifierBeforeTheFirstHash) {
    // Holds only if nothing in this process has registered a symbol before this test.
    EXPECT_EQ(quarngpu_symbol_count(), 0u);
    Core::Loader::SymbolsResolver resolver;
    resolver.AddSymbol("b0xyllnVY-I", "libSceGnmDriver", "libSceGnmDriver",
                       Core::Loader::SymbolType::Function, 0x1000);
    // Same identifier as the entry above with another address. The table expects 0x1000 even for
    // the name that spells out libSceVideoOut, so the earlier registration has to win.
    resolver.AddSymbol("b0xyllnVY-I", "libSceVideoOut", "libSceVideoOut",
                       Core::Loader::SymbolType::Function, 0x2000);
    resolver.AddSymbol("Xyz", "libkernel", "libkernel", Core::Loader::SymbolType::Function,
                       0x3000);
    EXPECT_EQ(quarngpu_symbol_count(), 3u);

    const struct {
        const char* name;
        const void* expected;
    } cases[] = {
        {"b0xyllnVY-I", reinterpret_cast<const void*>(0x1000)},
        {"b0xyllnVY-I#libSceGnmDriver#libSceGnmDriver", reinterpret_cast<const void*>(0x1000)},
        {"b0xyllnVY-I#libSceVideoOut#libSceVideoOut", reinterpret_cast<const void*>(0x1000)},
        {"b0xyllnVY-", nullptr},
        {"b0xyllnVY-II", nullptr},
        {"xyz", nullptr},
        {"Xyz#", reinterpret_cast<const void*>(0x3000)},
        {"", nullptr},
        {"#libSceGnmDriver", nullptr},
        {nullptr, nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quarngpu_resolve(c.name), c.expected) << (c.name ? c.name : "(null)");
    }
}

} // namespace
