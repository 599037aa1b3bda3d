#include "tool/esent/session.h"

#include <cwctype>
#include <string>

#include "platform/base/error.h"
#include "platform/base/text.h"
#include "platform/fs/find.h"
#include "platform/fs/operations.h"
#include "platform/module/ansi_files.h"
#include "platform/threading/sync.h"
#include "tool/system/error.h"

namespace JetBlue {

namespace {

std::wstring Lowered(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  return text;
}

}  // namespace

std::shared_ptr<JetDatabase> Session::OpenDatabase(const std::string& path, JET_GRBIT grbit) {
  const JET_SESID session = id();
  Check(JetAttachDatabaseA(session, path.c_str(), grbit), kSessionSource, 48,
        "JetAttachDatabase failed");
  JET_DBID database = JET_dbidNil;
  try {
    Check(JetOpenDatabaseA(session, path.c_str(), nullptr, &database, grbit), kSessionSource, 51,
          "JetOpenDatabase failed");
    return std::make_shared<JetDatabase>(instance_, session_, database, path);
  } catch (...) {
    JetDetachDatabaseA(session, path.c_str());
    if (database != JET_dbidNil) JetCloseDatabase(session, database, 0);
    throw;
  }
}

std::shared_ptr<JetDatabase> Session::CreateDatabaseFile(const std::string& path) {
  JET_DBID database = JET_dbidNil;
  const JET_ERR err = JetCreateDatabaseA(id(), path.c_str(), nullptr, &database, 0);
  if (err == JET_errDatabaseDuplicate) return nullptr;
  Check(err, kSessionSource, 37, "JetCreateDatabase failed");
  try {
    return std::make_shared<JetDatabase>(instance_, session_, database, path);
  } catch (...) {
    JetCloseDatabase(id(), database, 0);
    JetDetachDatabaseA(id(), path.c_str());
    throw;
  }
}

void Session::DeleteCreatedFile(const std::string& path) {
  platform::fs::DeleteFile(platform::AnsiToWide(path));
}

void Session::CompactDatabase(const std::string& path, JET_PFNSTATUS status, bool repair) {
  std::int64_t counter = 0;
  platform::kernel32::QueryPerformanceCounter(&counter);
  const std::string temporary = path + "." + std::to_string(counter);
  DropFiles(path, ".*");
  try {
    Check(JetAttachDatabaseA(id(), path.c_str(), 0), kSessionSource, 79,
          "JetAttachDatabase failed");
    Check(JetCompactA(id(), path.c_str(), temporary.c_str(), status, nullptr,
                      repair ? JET_bitCompactRepair : JET_bitCompactStats),
          kSessionSource, 99, "JetCompactA failed");
    JetDetachDatabaseA(id(), path.c_str());
    ReplaceFile(path, temporary);
  } catch (...) {
    JetDetachDatabaseA(id(), path.c_str());
    DropFiles(path, ".*");
    throw;
  }
}

void Session::ReplaceFile(const std::string& path, const std::string& temporary) {
  namespace k32 = platform::kernel32;
  if (!k32::MoveFileExA(temporary.c_str(), path.c_str(), platform::fs::MOVEFILE_REPLACE_EXISTING)) {
    for (int attempt = 1;; ++attempt) {
      if (k32::ReplaceFileA(
              path.c_str(), temporary.c_str(), nullptr,
              k32::REPLACEFILE_IGNORE_MERGE_ERRORS | platform::fs::REPLACEFILE_WRITE_THROUGH,
              nullptr, nullptr)) {
        break;
      }
      const DWORD error = platform::GetLastError();
      if (attempt == 4) {
        DropFiles(path, ".*");
        throw error::win32exception(
            error, kSessionSource, 140,
            "Unable to replace file: '" + temporary + "' to '" + path + "'");
      }
      if ((attempt == 2 || attempt == 3) && error != 0) platform::threading::Sleep(25);
    }
  }
  DropFiles(path, ".*");
}

void Session::DropFiles(const std::string& path, const std::string& mask) {
  try {
    const std::wstring pattern = platform::AnsiToWide(path + mask);
    const std::size_t slash = pattern.find_last_of(L"\\/");
    const std::wstring folder = slash == std::wstring::npos ? L"" : pattern.substr(0, slash + 1);
    const std::wstring keep = Lowered(platform::AnsiToWide(path));
    platform::fs::WIN32_FIND_DATAW data;
    platform::fs::FindHandle find = platform::fs::FindFirstFile(pattern, &data);
    if (!find) return;
    do {
      const std::wstring full = folder + data.cFileName;
      if (Lowered(full) != keep) platform::fs::DeleteFile(full);
    } while (platform::fs::FindNextFile(find, &data));
  } catch (const std::exception&) {
    // Leftovers that cannot be removed now go with the next compaction.
  }
}

}  // namespace JetBlue
