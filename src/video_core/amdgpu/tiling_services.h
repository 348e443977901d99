#pragma once

#include "common/types.h"

namespace AmdGpu {

// The tiling rules that the descriptor accessors consult. They live with the
// texture cache, which installs them when the runtime loads; values are the
// raw tile mode, array mode and macro tile mode codes.
struct TilingServices {
    u32 (*get_array_mode)(u32 tile_mode);
    bool (*is_macro_tiled)(u32 array_mode);
    u32 (*calculate_macrotile_mode)(u32 tile_mode, u32 bits_per_element, u32 num_samples);
    u32 (*get_alt_num_banks)(u32 macro_tile_mode);
};

// Installs the services; the object must outlive every use (a constant).
void InstallTilingServices(const TilingServices* services);

// The installed services; asking before they are installed is a programming error.
const TilingServices& GetTilingServices();

} // namespace AmdGpu
