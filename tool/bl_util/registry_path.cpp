#include "tool/bl_util/registry_path.h"

namespace VELTA::BL {
namespace {

bool ReplaceFirst(std::wstring& text, std::wstring_view from, std::wstring_view to) {
  const std::size_t at = text.find(from);
  if (at == std::wstring::npos) return false;
  text.replace(at, from.size(), to);
  return true;
}

}  // namespace

std::wstring KernelRegistryPathToHivePath(std::wstring_view path) {
  std::wstring result(path);
  if (!ReplaceFirst(result, L"\\REGISTRY\\USER\\", L"HKEY_USERS\\"))
    ReplaceFirst(result, L"\\REGISTRY\\MACHINE\\", L"HKEY_LOCAL_MACHINE\\");
  return result;
}

}  // namespace VELTA::BL
