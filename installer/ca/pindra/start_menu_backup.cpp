// RemoveOldPMenu, RestoreOldPMenu and DeleteOldPMenuBackup: the older
// version's Start-menu folder kept aside during an upgrade, found through the
// Directory table of the older version's cached package.
#include <boost/algorithm/string/predicate.hpp>

#include <stdexcept>
#include <string>
#include <vector>

#include "installer/ca/common/custom_action_data.h"
#include "installer/ca/common/helpers.h"
#include "installer/ca/common/input_checks.h"
#include "installer/ca/common/setup.h"
#include "installer/ca/pindra/export.h"
#include "installer/ca/pindra/folder_backup.h"
#include "installer/ca/pindra/removable_files.h"
#include "platform/fs/operations.h"
#include "platform/msi/install.h"
#include "platform/msi/products.h"
#include "tool/system/codepage.h"
#include "tool/system/winapi.h"

namespace pmenu {

namespace fs = platform::fs;
namespace msi = platform::msi;

// Throws for a code other than ERROR_SUCCESS. Both exception types derive from std::exception, so
// ForEachProduct catches them, logs the text and returns kFailure. A code without its own case
// shows its number, such as 1601.
void CheckError(UINT code) {
  switch (code) {
    case ERROR_SUCCESS:
      return;
    case 5:
      throw std::runtime_error("Access was not permitted");
    case 6:
      throw std::runtime_error("An invalid or inactive handle was supplied");
    case 13:
      throw std::runtime_error("A validation was requested and the data did not pass");
    case 87:
      throw std::invalid_argument("An invalid parameter was passed to the function");
    case 110:
      throw std::runtime_error("can not open database");
    case 1605:
      throw std::runtime_error("The product is unadvertised or uninstalled");
    case 1607:
      throw std::runtime_error("Component ID not registered");
    case 1608:
      throw std::runtime_error("The property is unrecognized");
    case 1609:
      throw std::runtime_error("The handle is in an invalid state");
    case 1610:
      throw std::runtime_error("The configuration data is corrupt");
    case 1615:
      throw std::runtime_error("An invalid SQL query string was passed to the function");
    case 1627:
      throw std::runtime_error("A view could not be executed");
    case 1631:
      throw std::runtime_error("can not create database");
    default:
      throw std::runtime_error("check_error() failed due to unknown error: " +
                               std::to_string(code));
  }
}

// Closes an installer handle at the end of a scope.
struct Handle {
  // Filled by the installer calls through &value; 0 means there is nothing to close. A copied
  // Handle would close the same value twice.
  msi::MSIHANDLE value = 0;
  ~Handle() {
    if (value) msi::MsiCloseHandle(value);
  }
};

// Reads one field in two calls: the first, with no room, yields the length without the terminator,
// and the second fills a buffer one larger. For "Velta" size is 5 and the buffer holds 6. Fields
// are numbered from 1.
std::wstring RecordText(msi::MSIHANDLE record, UINT field) {
  DWORD size = 0;
  wchar_t empty[1] = {L'\0'};
  msi::MsiRecordGetStringW(record, field, empty, &size);
  std::vector<wchar_t> buffer(size + 1, L'\0');
  DWORD length = size + 1;
  msi::MsiRecordGetStringW(record, field, buffer.data(), &length);
  return std::wstring(buffer.data());
}

// The long name of one Directory key of the product's cached package; empty
// when the table has no such key.
std::wstring DirectoryName(const std::wstring& product, const std::wstring& key) {
  DWORD size = 0;
  wchar_t empty[1] = {L'\0'};
  UINT result = msi::MsiGetProductInfoW(product.c_str(), L"LocalPackage", empty, &size);
  std::vector<wchar_t> path(size + 1, L'\0');
  // A size of 0 makes ERROR_MORE_DATA the usual answer to the first call. Another code, such as
  // 1605 for a product that is not installed, skips the second call and is thrown by CheckError.
  if (result == ERROR_MORE_DATA || result == ERROR_SUCCESS) {
    DWORD length = size + 1;
    result = msi::MsiGetProductInfoW(product.c_str(), L"LocalPackage", path.data(), &length);
  }
  CheckError(result);
  Handle database;
  CheckError(msi::MsiOpenDatabaseW(path.data(), msi::MSIDBOPEN_READONLY, &database.value));
  Handle view;
  // With the Directory table's standard columns, field 1 is the key and field 3 is DefaultDir.
  CheckError(msi::MsiDatabaseOpenViewW(database.value, L"select * from Directory", &view.value));
  CheckError(msi::MsiViewExecute(view.value, 0));
  while (true) {
    Handle record;
    // The end of the table and a failed fetch both give the empty name that Resolve takes for a
    // missing key.
    if (msi::MsiViewFetch(view.value, &record.value) != ERROR_SUCCESS) return {};
    // Comparing here and not in the query ignores case and keeps the key out of the SQL text.
    if (!boost::algorithm::iequals(RecordText(record.value, 1), key)) continue;
    const std::wstring dir = RecordText(record.value, 3);
    if (dir == L".") return dir;
    // DefaultDir may hold a short and a long name: "VELTA~1|Velta Tools" gives "Velta Tools", and
    // a value without '|' is taken whole.
    const std::size_t bar = dir.rfind(L'|');
    return bar == std::wstring::npos ? dir : dir.substr(bar + 1);
  }
}

class PMenuActionData : public setup::CustomActionData {
 public:
  explicit PMenuActionData(const std::wstring& text) : CustomActionData(text, L'|', L'=') {
    subpath = Get(L"Subpath");
    const std::wstring list = Get(L"Product");
    if (list.empty())
      throw setup::Exception(setup::kInvalidDataCode, L"The 'Product'section must be set!");
    if (subpath.empty())
      throw setup::Exception(setup::kInvalidDataCode, L"The 'Subpath' section must be set!");
    std::size_t start = 0;
    while (true) {
      const std::size_t semicolon = list.find(L';', start);
      // For "{1};{2}" the first ';' is at 3, giving "{1}" and a new start of 4. There find returns
      // npos, substr takes the rest, "{2}", and the loop ends after adding it.
      products.push_back(list.substr(start, semicolon - start));
      // A product code becomes part of the backup folder's name.
      utility::CheckNamePart(products.back(), L"product code");
      if (semicolon == std::wstring::npos) break;
      start = semicolon + 1;
    }
  }
  std::wstring subpath;
  std::vector<std::wstring> products;
};

// The resolved subpath, each name followed by '\'; empty when a key is missing.
std::wstring Resolve(const PMenuActionData& data, const std::wstring& product, logging::ILog& log) {
  // Each part between backslashes is a Directory key looked up on its own: "A\B" with the names
  // "VELTA~1|Velta" and "TOOLS" becomes "Velta\TOOLS\".
  std::wstring resolved;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = data.subpath.find(L'\\', start);
    const std::wstring name = DirectoryName(product, data.subpath.substr(start, slash - start));
    // One missing key drops the whole path, since the names gathered so far would point at a
    // parent folder.
    if (name.empty()) {
      log.Log(L"There is no subpath [" + data.subpath + L"] in older version!");
      return {};
    }
    resolved += name + L"\\";
    if (slash == std::wstring::npos) break;
    start = slash + 1;
  }
  log.Log(L"The [" + data.subpath + L"] subpath was resolved to '" + resolved + L"'.");
  return resolved;
}

// The menu folder of one older product and its backup.
utility::FolderBackup MenuBackup(const std::wstring& subpath, const std::wstring& product) {
  std::wstring programs;
  const HRESULT result = fs::SHGetFolderPath(fs::CSIDL_COMMON_PROGRAMS, &programs);
  if (result < 0) throw setup::Exception(result, L"Failed to get 'Start Menu\\Programs' path");
  // With the empty subpath that DeleteOldPMenuBackup passes, this is the Programs folder itself
  // and the path check is skipped, so MoveMenu and RestoreMenu must not run on such an object.
  const std::wstring menu =
      utility::EnsureTrailingBackslash(utility::EnsureTrailingBackslash(programs) + subpath);
  // The names come from the older version's package.
  if (!subpath.empty()) utility::CheckLocalPath(menu, L"Start-menu folder");
  // The name is built from the temp folder and the product code, so the three actions work out the
  // same backup without handing it on, and two products do not share one.
  return utility::FolderBackup(menu, utility::EnsureTrailingBackslash(
                                         winapi::get_temp_path() + L"_QV_VELTA_PMenu_" + product));
}

class ProgramsMenu {
 public:
  ProgramsMenu(const std::wstring& subpath, const std::wstring& product, logging::ILog& parent)
      : log_(L"", parent), backup_(MenuBackup(subpath, product)) {}

  void MoveMenu() {
    logging::ScopedLogger log(L"pmenu::ProgramsMenu::MoveMenu", log_);
    backup_.MakeBackupFolder(L"temporary backup PMenu folder");
    backup_.MoveFiles(log);
  }

  void RestoreMenu() {
    logging::ScopedLogger log(L"pmenu::ProgramsMenu::RestoreMenu", log_);
    if (utility::PathExists(backup_.backup()))
      backup_.CheckBackupFolder(L"temporary backup PMenu folder");
    backup_.Restore(log);
  }

  void DeleteBackup() {
    logging::ScopedLogger log(L"pmenu::ProgramsMenu::DeleteBackup", log_);
    if (utility::PathExists(backup_.backup()))
      backup_.CheckBackupFolder(L"temporary backup PMenu folder");
    backup_.DeleteBackup(log);
  }

 private:
  logging::ScopedLogger log_;
  utility::FolderBackup backup_;
};

// Runs one step for each product in the action data. An exception ends the loop: products already
// handled keep their result, later ones are not touched, and the action reports kFailure.
template <class Step>
UINT ForEachProduct(pindra::MSIHANDLE install, const wchar_t* action, bool resolve, Step step) {
  setup::Session session(install, action);
  try {
    const PMenuActionData data(session.GetCustomActionData());
    for (const std::wstring& product : data.products) {
      std::wstring subpath;
      // Resolving opens the older product's cached package, so that package must still be readable
      // when RemoveOldPMenu and also RestoreOldPMenu run. Without it the step gets an empty
      // subpath.
      if (resolve) {
        subpath = Resolve(data, product, session.log);
        // An older version without this menu folder is skipped and does not count as a failure.
        if (subpath.empty()) continue;
      }
      ProgramsMenu menu(subpath, product, session.log);
      step(menu);
    }
    return pindra::kSuccess;
  } catch (const std::exception& error) {
    session.log.Log(L"Error: " + conv_to_wchar(error.what()));
    return pindra::kFailure;
  }
}

}  // namespace pmenu

PINDRA_EXPORT UINT RemoveOldPMenu(pindra::MSIHANDLE install) {
  return pmenu::ForEachProduct(install, L"RemoveOldPMenu", true,
                               [](pmenu::ProgramsMenu& menu) { menu.MoveMenu(); });
}

PINDRA_EXPORT UINT RestoreOldPMenu(pindra::MSIHANDLE install) {
  return pmenu::ForEachProduct(install, L"RestoreOldPMenu", true,
                               [](pmenu::ProgramsMenu& menu) { menu.RestoreMenu(); });
}

// Passes false for resolve, so the backup can be deleted after the older product is gone; the
// product code is enough to find it.
PINDRA_EXPORT UINT DeleteOldPMenuBackup(pindra::MSIHANDLE install) {
  return pmenu::ForEachProduct(install, L"DeleteOldPMenuBackup", false,
                               [](pmenu::ProgramsMenu& menu) { menu.DeleteBackup(); });
}
