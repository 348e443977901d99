/* The host's view of the records that cross the library boundary, from C. */
#include <stddef.h>

#include "shim/quarngpu.h"

_Static_assert(sizeof(QuarnControls) == 3604, "QuarnControls size");
_Static_assert(offsetof(QuarnControls, pad_map) == 0, "pad map");
_Static_assert(offsetof(QuarnControls, key_map) == 1024, "key map");
_Static_assert(offsetof(QuarnControls, mouse_map) == 3072, "mouse map");
_Static_assert(offsetof(QuarnControls, mouse) == 3584, "mouse");
_Static_assert(offsetof(QuarnControls, mouse_invert) == 3588, "mouse invert");
_Static_assert(offsetof(QuarnControls, prompts) == 3592, "prompts");
_Static_assert(offsetof(QuarnControls, mouse_sensitivity) == 3596, "mouse sensitivity");
_Static_assert(offsetof(QuarnControls, stick_speed) == 3600, "stick speed");
_Static_assert(sizeof(QuarnGpuConfig) == 40, "QuarnGpuConfig size");
_Static_assert(offsetof(QuarnGpuConfig, width) == 32, "width");

/* Offsets as a C compiler lays them out, for the C++ side of the test. */
size_t quarn_c_controls_offsets[9] = {
    sizeof(QuarnControls),
    offsetof(QuarnControls, key_map),
    offsetof(QuarnControls, mouse_map),
    offsetof(QuarnControls, mouse),
    offsetof(QuarnControls, mouse_invert),
    offsetof(QuarnControls, prompts),
    offsetof(QuarnControls, mouse_sensitivity),
    offsetof(QuarnControls, stick_speed),
    sizeof(QuarnGpuConfig),
};
