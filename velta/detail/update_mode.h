// The update-mode switch that the agent reads at service start and hands to
// the settings manager: while it is on, the built-in update task is not made.
#pragma once

namespace VELTA::BL {

// True only when the REG_SZ value "SvmUpdateMode" of
// HKLM\SOFTWARE\LumetricaLab\VELTA\4.0\Environment reads as the number 1; a
// missing key or value, another number or a read error (logged) gives false.
bool ReadSvmUpdateMode();

}  // namespace VELTA::BL
