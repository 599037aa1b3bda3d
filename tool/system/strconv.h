// Narrow text conversions of the tool libraries: the container library's own
// conversions (strconv::from_utf8, strconv::to_utf8, cctool::conv_to_char),
// defined once there.
#pragma once

#include "extlib/cctool/include/cctool/text/strconv.h"
