/*
 * Turns the rows of the MsiLockPermissionsEx table into lists of files, folders, registry keys and
 * services, each paired with the SDDL text meant for it. The constructor does all the work in one
 * pass: a row must have a true condition, its object must be found in the table it names, and that
 * object's component must be due for installation. Nothing is applied to the objects here; the
 * lists are only collected, and all but the services are sorted.
 */
#include "installer/ca/pindra/lock_permissions.h"

#include <algorithm>
#include <cwctype>

#include "platform/msi/install.h"

namespace setup::tables {

namespace msi = platform::msi;

namespace {

std::wstring Upper(std::wstring text) {
  for (auto& c : text) c = static_cast<wchar_t>(std::towupper(c));
  return text;
}

// Keys are compared in upper case, as Windows paths ignore case, but the stored text is not
// changed. Entries with equal keys keep the order of the table.
template <typename Lock, typename Key>
void SortBy(std::vector<Lock>* locks, Key key) {
  std::stable_sort(locks->begin(), locks->end(),
                   [&](const Lock& a, const Lock& b) { return Upper(key(a)) < Upper(key(b)); });
}

}  // namespace

ServiceInstall::ServiceInstall(Session& session, const Filter& condition)
    : Table(session, L"ServiceInstall", condition) {
  // Copies all matching rows at construction, so callers can use entries without stepping through
  // the table.
  while (auto row = Next())
    entries.push_back(
        {Text(*row, L"ServiceInstall"), Text(*row, L"Name"), Text(*row, L"Component_")});
}

MsiLockPermissionsEx::MsiLockPermissionsEx(Session& session)
    : Table(session, L"MsiLockPermissionsEx"), session_(session) {
  while (auto row = Next()) {
    const std::wstring object = Text(*row, L"LockObject");
    const std::wstring table = Text(*row, L"Table");
    const std::wstring sddl = Text(*row, L"SDDLText");
    const std::wstring key = Text(*row, L"MsiLockPermissionsEx");
    std::wstring condition = Text(*row, L"Condition");
    // An empty condition means the row applies always, and "1" is a condition that evaluates to
    // true.
    if (condition.empty()) condition = L"1";
    // Tested before the table name, so a row whose condition is false is skipped even if it names
    // an unknown table.
    if (!EvaluatesToTrue(condition, key)) continue;

    if (table == L"CreateFolder") {
      CreateFolder folders(session, Condition(L"Directory_", object));
      // A lock whose object has no row is passed over silently, as is one whose component is not
      // being installed; the other branches do the same.
      if (folders.entries.empty()) continue;
      const auto& first = folders.entries.front();
      if (!BeingInstalled(session.handle(), first.component)) continue;
      FileLock lock;
      lock.SDDLText = sddl;
      lock.LockObject = object;
      lock.Table = L"CreateFolder";
      // The directory column holds an identifier, not a path; the session property of that name
      // gives the path. Files differ: their rows already carry full_path.
      lock.path = session.GetProperty(first.directory);
      folders_.push_back(lock);
    } else if (table == L"File") {
      File files(session, Condition(L"File", object));
      if (files.entries.empty()) continue;
      const auto& first = files.entries.front();
      if (!BeingInstalled(session.handle(), first.component)) continue;
      FileLock lock;
      lock.SDDLText = sddl;
      lock.LockObject = object;
      lock.Table = L"File";
      lock.path = first.full_path;
      files_.push_back(lock);
    } else if (table == L"Registry") {
      Registry keys(session, L"Registry", Condition(L"Registry", object));
      const auto rows = keys.rows();
      if (rows.empty()) continue;
      const auto& first = rows.front();
      if (!BeingInstalled(session.handle(), first.Component_)) continue;
      RegistryLock lock(
          utility::registry_helper::RegistryKeyLocation(first.Root, first.Key, false));
      lock.SDDLText = sddl;
      lock.LockObject = object;
      lock.Table = table;
      registry_keys_.push_back(lock);
    } else if (table == L"ServiceInstall") {
      ServiceInstall services(session, Condition(L"ServiceInstall", object));
      if (services.entries.empty()) continue;
      const auto& first = services.entries.front();
      if (!BeingInstalled(session.handle(), first.Component_)) continue;
      ServiceLock lock;
      lock.SDDLText = sddl;
      lock.LockObject = object;
      lock.Table = table;
      lock.service = first.Name;
      services_.push_back(lock);
    } else {
      // Ends the construction, so an unsupported table name in an applicable row yields no lists
      // at all.
      throw Exception(kInvalidDataCode, L"Unknown table '" + table + L"'!");
    }
  }
  // Sorting by path puts a folder ahead of what lies in it, since "C:\APP" is a prefix of
  // "C:\APP\BIN" and the shorter string comes first. Services have no such nesting and stay in
  // table order.
  SortBy(&files_, [](const FileLock& l) { return l.path; });
  SortBy(&folders_, [](const FileLock& l) { return l.path; });
  SortBy(&registry_keys_, [](const RegistryLock& l) { return l.location.display(); });
}

bool MsiLockPermissionsEx::EvaluatesToTrue(const std::wstring& condition, const std::wstring& key) {
  logging::ScopedLogger log(L"setup::tables::MsiLockPermissionsEx::EvaluatesToTrue", log_);
  // A malformed condition throws instead of counting as false, so a lock is not dropped unnoticed.
  // Every result other than error or true means false.
  switch (session_.EvaluateCondition(condition)) {
    case msi::MSICONDITION_ERROR:
      throw Exception(kInvalidDataCode,
                      L"MsiLockPermissionsEx validation failed: Bad condition for lock object "
                      L"record '" +
                          key + L"'!");
    case msi::MSICONDITION_TRUE:
      log.Log(L"Condition evaluates to true (" + key + L").");
      return true;
    default:
      log.Log(L"Condition evaluates to false (" + key + L").");
      return false;
  }
}

// A reinstalled component counts as well, so its locks are collected again; with any other action,
// such as removal, the row is left out.
bool MsiLockPermissionsEx::BeingInstalled(MSIHANDLE install, const std::wstring& component) {
  const int action = GetComponentActionClass(install, component);
  return action == kInstall || action == kReinstall;
}

}  // namespace setup::tables
