// Test support: the shipped system-critical-objects component placed as
// scripts/run places it, in the product's data folder with its list in the
// current bases, each private to the service's account.
#pragma once

#include <filesystem>

#include "platform/fs/path.h"
#include "velta/detail/storage_api.h"

namespace VELTA::testing {

inline void PlaceShippedScoComponent() {
  namespace fs = std::filesystem;
  const fs::path data = platform::fs::ToHostPath(VELTA::BL::GetDataFolder());
  const fs::path bases =
      platform::fs::ToHostPath(VELTA::BL::GetProductDataFolder() + L"Bases\\Current\\");
  fs::create_directories(data);
  fs::create_directories(bases);
  for (const auto& dir : {data, bases}) fs::permissions(dir, fs::perms(0755));
  fs::copy_file(fs::path(SCO_MODULE_DIR) / "sys_critical_obj.dll", data / "sys_critical_obj.dll");
  fs::permissions(data / "sys_critical_obj.dll", fs::perms(0644));
  fs::copy_file(SCO_LIST_FILE, bases / "sco_critical.lst");
}

}  // namespace VELTA::testing
