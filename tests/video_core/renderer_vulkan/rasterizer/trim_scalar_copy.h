#pragma once

// The guest's scalar copy program, which the runtime copies on the CPU
// instead of running when its program hash is one of the scalar copies'.
namespace TrimScalarCopy {

inline constexpr unsigned long long kScalarCopyOneHash = 0x2D215C3B;

// The scalar copies' bindings: the source's V# in s[8:11], the
// destination's in s[12:15]; s6 holds the dword count. Run for real, thread
// i stores source dword i + 0x1000 into destination dword i.
inline constexpr const char* kScalarCopySource = R"(
v_lshlrev_b32 v1, 2, v0
buffer_load_dword v2, v1, s[8:11], 0 offen
s_waitcnt vmcnt(0)
v_add_i32 v2, vcc, 0x1000, v2
buffer_store_dword v2, v1, s[12:15], 0 offen
s_endpgm
)";
inline constexpr unsigned kCountUserData = 6;
inline constexpr unsigned kSourceUserData = 8;
inline constexpr unsigned kDestinationUserData = 12;

} // namespace TrimScalarCopy
