// A vertex program's call of its fetch shader, whose address is in user-data
// dwords 4 and 5.
s_swappc_b64 s[0:1], s[4:5]
