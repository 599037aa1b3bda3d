// UnpackHunts and its rollback twin: the hunt documents of the package's
// "hunts.cab", extracted into the hunts folder, and removed again.
#include <string>

#include "installer/ca/common/custom_action_data.h"
#include "installer/ca/common/helpers.h"
#include "installer/ca/common/input_checks.h"
#include "installer/ca/common/setup.h"
#include "installer/ca/pindra/cabinet_reader.h"
#include "installer/ca/pindra/export.h"
#include "installer/ca/pindra/removable_files.h"
#include "platform/base/error.h"
#include "platform/base/text.h"
#include "platform/fs/operations.h"
#include "tool/system/codepage.h"
#include "tool/system/files.h"

namespace {

// The constructor parses and checks everything, so an existing object has two non-empty paths that
// passed CheckLocalPath, and a destination that ends with a separator.
struct HuntsUnpackData {
  explicit HuntsUnpackData(const std::wstring& text) {
    const setup::CustomActionData data(text, L';', L'=');
    source = Required(data, L"Source");
    destination = Required(data, L"Destination");
    // back() needs a non-empty string, which Required guarantees. "D:\hunts" becomes "D:\hunts\",
    // while "D:/hunts/" stays as it is.
    if (destination.back() != L'\\' && destination.back() != L'/') destination += L'\\';
    utility::CheckLocalPath(source, L"hunts cabinet");
    utility::CheckLocalPath(destination, L"hunts folder");
  }
  // Quotes are trimmed before the test, so a value made up of nothing but quotes is refused like
  // an empty one.
  static std::wstring Required(const setup::CustomActionData& data, const std::wstring& key) {
    const std::wstring value = utility::TrimChar(data.Get(key), L'"');
    if (value.empty())
      throw setup::Exception(setup::kInvalidDataCode, L"The section '" + key + L"' is empty!");
    return value;
  }
  std::wstring source;
  std::wstring destination;
};

bool UnpackHuntsCabinet(const HuntsUnpackData& data, logging::ILog& log) {
  // A package without the cabinet is a normal case, so its absence counts as success.
  if (!utility::PathExists(data.source)) {
    log.Log(L"No hunts.cab found in folder '" + data.source + L"'. Nothing to do.");
    return true;
  }
  log.Log(L"Decompressing '" + data.source + L"'...");
  // Paths travel through the reader as UTF-8, so that any name survives.
  mszip::cabinet_reader reader(platform::WideToUtf8(data.source));
  const bool extracted = reader.Extract(platform::WideToUtf8(data.destination));
  log.Log(extracted ? L"'" + data.source + L"' decompressed." : std::wstring(L"Decompress error!"));
  // The cabinet is deleted whether or not the extraction worked. A failed deletion is only logged;
  // the result depends on the extraction alone.
  if (const DWORD rc = platform::fs::DeleteFile(data.source); rc != ERROR_SUCCESS)
    log.Log(L"Deleting file failed, win32err = " + ntos(rc));
  return extracted;
}

}  // namespace

PINDRA_EXPORT UINT UnpackHunts(pindra::MSIHANDLE install) {
  setup::Session session(install, L"UnpackHunts");
  // The parsing constructor throws on bad input, so it runs inside the try block: the exception
  // becomes a log line and a failure code instead of leaving the exported function.
  try {
    const HuntsUnpackData data(session.GetCustomActionData());
    return UnpackHuntsCabinet(data, session.log) ? pindra::kSuccess : pindra::kFailure;
  } catch (const std::exception& error) {
    session.log.Log(L"Error: " + conv_to_wchar(error.what()));
    return pindra::kFailure;
  }
}

// Unlike UnpackHunts, this takes the whole action data as one folder path, without sections, and
// expands environment variables in it. The entire folder is removed, not just the files that came
// from the cabinet.
PINDRA_EXPORT UINT RollbackUnpackHunts(pindra::MSIHANDLE install) {
  setup::Session session(install, L"RollbackUnpackHunts");
  try {
    const std::wstring data = session.GetCustomActionData();
    if (data.empty()) {
      session.log.Log(L"Error: Failed to get Hunts folder!");
      return pindra::kFailure;
    }
    const std::wstring folder = winapi::expand_environment_text(data.c_str());
    // Checked after the expansion, so that the path examined is the very one the tree removal
    // gets.
    utility::CheckFolderToRemove(folder, L"hunts folder");
    const DWORD result = files::remove_directory_tree(folder);
    if (result == 0) {
      session.log.Log(L"removed " + folder);
      return pindra::kSuccess;
    }
    setup::LogError(result, L"Folder wasn't removed, SHFileOperation error", session.log);
    return pindra::kFailure;
  } catch (const std::exception& error) {
    session.log.Log(L"Error: " + conv_to_wchar(error.what()));
    return pindra::kFailure;
  }
}
