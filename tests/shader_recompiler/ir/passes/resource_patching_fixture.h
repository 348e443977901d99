#pragma once

#include <vector>

#include "shader_recompiler/ir/passes/pass_fixture.h"
#include "shader_recompiler/ir/passes/resource_discovery.h"
#include "shader_recompiler/profile.h"

namespace PassTest {

// A V# read from four consecutive user-data registers.
inline Value Sharp4(IREmitter& ir, u32 first) {
    return ir.CompositeConstruct(Ud(ir, first), Ud(ir, first + 1), Ud(ir, first + 2),
                                 Ud(ir, first + 3));
}

// The user data the flattened buffer starts with.
inline void SetUserData(TestProgram& t, const std::vector<u32>& words) {
    t.info.flat_buf = words;
    t.info.flat_buf.resize(16);
}

// V# dword 3 with formats, element size and index stride codes and thread-id
// addressing; selects X, Y, Z, W.
inline u32 BufferDword3(u32 dfmt, u32 nfmt, u32 element_code, u32 index_code, bool tid) {
    return 4u | (5u << 3) | (6u << 6) | (7u << 9) | (nfmt << 12) | (dfmt << 15) |
           (element_code << 19) | (index_code << 21) | (u32{tid} << 23);
}

inline void DiscoverAndPatch(TestProgram& t, Shader::Profile profile = {}) {
    using namespace Shader::Optimization;
    ResourceDiscoveryList list = ResourceDiscoverPass(t.program, profile);
    ResourcePatchingPass(t.program, t.info, list, profile);
}

} // namespace PassTest
