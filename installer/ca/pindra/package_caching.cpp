// CacheMsiPackage: keeps a copy of the running package in the product's
// cache folder through a temporary MoveFile row, and removes it with the
// component.
#include <boost/algorithm/string/predicate.hpp>

#include <string>

#include "installer/ca/common/helpers.h"
#include "installer/ca/common/input_checks.h"
#include "installer/ca/common/setup.h"
#include "installer/ca/common/tables.h"
#include "installer/ca/pindra/export.h"
#include "tool/system/codepage.h"

namespace package_caching {

constexpr const wchar_t* kComponent = L"CacheMsiPackage";

void Cache(setup::Session& session, const std::wstring& folder, const std::wstring& file) {
  session.log.Log(L"Caching msi package...");
  const std::wstring installer_cache = session.GetProperty(L"WindowsFolder") + L"Installer\\";
  if (folder.size() >= installer_cache.size() &&
      boost::algorithm::iequals(folder.substr(0, installer_cache.size()), installer_cache)) {
    session.log.Log(L"The original database is under Windows Installer folder: no caching.");
    return;
  }
  const std::wstring cache = session.GetProperty(L"CachePackageFolder");
  utility::CheckLocalPath(cache, L"package cache folder");
  session.log.Log(L"The package '" + file + L"' will be cached to '" + cache + L"'.");
  session.SetProperty(L"CachePackageName", file);
  session.SetProperty(L"SourceFolder", folder);
  setup::tables::MoveFileW move(session);
  move.AddRow({setup::tables::NewTemporaryRowKey(), kComponent, file, file, L"SourceFolder",
               L"CachePackageFolder", 0});
  std::wstring sources = session.GetProperty(L"SOURCELIST");
  if (!sources.empty()) sources += L";";
  sources += session.GetProperty(L"CachePackageFolder");
  session.SetProperty(L"SOURCELIST", sources);
}

}  // namespace package_caching

PINDRA_EXPORT UINT CacheMsiPackage(pindra::MSIHANDLE install) {
  namespace tables = setup::tables;
  setup::Session session(install, L"CacheMsiPackage");
  try {
    const auto [folder, file] = utility::SplitPath(session.GetProperty(L"OriginalDatabase"));
    session.log.Log(L"The package '" + file + L"' is executed from '" + folder + L"'.");
    if (!session.GetProperty(L"IsAdminPackage").empty()) {
      session.log.Log(L"Admin installation: no caching.");
      session.SetProperty(L"CachePackageFolder", folder);
      return pindra::kSuccess;
    }
    switch (tables::GetComponentActionClass(install, package_caching::kComponent)) {
      case tables::kInstall:
      case tables::kReinstall:
        package_caching::Cache(session, folder, file);
        break;
      case tables::kRemove: {
        session.log.Log(L"Removing msi cache...");
        // Every file of the folder goes.
        utility::CheckFolderToRemove(session.GetProperty(L"CachePackageFolder"),
                                     L"package cache folder");
        tables::RemoveFile remove(session);
        remove.AddRow({tables::NewTemporaryRowKey(), package_caching::kComponent, L"*.*",
                       L"CachePackageFolder", 2});
        break;
      }
      default:
        session.log.Log(std::wstring(L"The component '") + package_caching::kComponent +
                        L"' has unknown state.");
    }
    return pindra::kSuccess;
  } catch (const setup::InstallCanceledException& cancel) {
    session.log.Log(conv_to_wchar(cancel.what()));
    return pindra::kUserExit;
  } catch (const std::exception& error) {
    session.log.Log(L"Error: " + conv_to_wchar(error.what()));
    return pindra::kFailure;
  }
}
