#include "velta/updates/bases_folders.h"

#include "velta/detail/storage_api.h"

namespace VELTA::BL {

std::wstring GetBasesFolder() {
  return GetProductDataFolder() + L"Bases\\";
}
std::wstring GetCurrentBasesFolder() {
  return GetBasesFolder() + L"Current\\";
}
std::wstring GetBasesTempFolder() {
  return GetBasesFolder() + L"Temp\\";
}
std::wstring GetQelFolder() {
  return GetProductDataFolder() + L"Qel\\";
}
std::wstring GetUpdateFolder() {
  return GetProductDataFolder() + L"Update\\";
}
std::wstring GetPatchesFolder() {
  return GetProductDataFolder() + L"Patches\\";
}

}  // namespace VELTA::BL
