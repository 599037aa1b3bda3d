// The folders of the bases and of the update engine below the product data
// folder. Every getter returns a path ending with a backslash and creates
// nothing on disk.
#pragma once

#include <string>

namespace VELTA::BL {

std::wstring GetBasesFolder();         // product data folder + "Bases\"
std::wstring GetCurrentBasesFolder();  // bases folder + "Current\": the bases in use
std::wstring GetBasesTempFolder();     // bases folder + "Temp\"
std::wstring GetQelFolder();           // product data folder + "Qel\"
std::wstring GetUpdateFolder();        // product data folder + "Update\"
std::wstring GetPatchesFolder();       // product data folder + "Patches\"

}  // namespace VELTA::BL
