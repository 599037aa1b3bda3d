// The default holders of the first half of the section table.
#include <type_traits>

#include "settings/store/default_holders_half.h"
#include "settings/store/policy_applier.h"
#include "settings/store/section_table.h"

#define VELTA_HALF_TABLE VELTA_SETTINGS_SECTION_TABLE_FIRST
#define VELTA_HALF(name) name##First
VELTA_DEFAULT_HOLDERS_OF_HALF
