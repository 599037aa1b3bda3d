// The processors that look into folders: the shell folders named by a
// registry value, every profile's startup folder and the shortcuts of a folder.
#include <exception>

#include "platform/base/environment.h"
#include "platform/base/text.h"
#include "tool/system/winapi.h"
#include "tool/system/winreg.h"
#include "tool/system/wow64.h"
#include "tool/system_audit/autoruns/file_references.h"
#include "tool/system_audit/autoruns/processor_frame.h"
#include "tool/system_audit/autoruns/reg_key_processor.h"

namespace system_audit::autoruns::detail {

namespace {

constexpr const wchar_t* kStartupMasks[] = {L"*.exe", L"*.com", L"*.bat",
                                            L"*.cmd", L"*.pif", L"*.lnk"};
constexpr wchar_t kProfileList[] =
    L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";

// The text after the last "." of a name; empty without one.
std::wstring extension_of(const std::wstring& name) {
  const std::size_t dot = name.rfind(L'.');
  return dot == std::wstring::npos ? std::wstring() : name.substr(dot + 1);
}

}  // namespace

std::vector<std::wstring> user_startup_folders(const std::wstring& relative_folder) {
  const auto [root, subpath] = winreg::find_root_key(kProfileList);
  const winapi::scoped_reg_key list(
      winapi::reg_open_key_checked(root, subpath, platform::registry::KEY_READ));
  std::vector<std::wstring> names;
  winreg::enum_subkey_names(list, names);
  std::vector<std::wstring> folders;
  for (const std::wstring& name : names) {
    const winapi::scoped_reg_key profile(
        winapi::reg_open_key_checked(list, name, platform::registry::KEY_READ));
    std::wstring profile_path;
    if (!winreg::read_string_value(profile, L"ProfileImagePath", profile_path))
      profile_path.clear();
    folders.push_back(platform::ExpandEnvironmentStrings(profile_path) + L"\\" + relative_folder);
  }
  return folders;
}

bool collect_files_except(reg_key_processor& processor, entry& record, const std::wstring& folder,
                          const std::wstring& extension) {
  try {
    for (winapi::find_file_iterator it(folder); !it.end(); ++it) {
      if (extension_of(it->cFileName) == extension) continue;
      record.on_disk = true;
      processor.add_file(record, it.full_path(), L"");
    }
  } catch (const std::exception&) {
  }
  return true;
}

bool reg_key_processor::collect_files_by_mask(entry& record, const std::wstring& folder,
                                              const std::wstring& mask) {
  try {
    for (winapi::find_file_iterator it(folder, mask); !it.end(); ++it) {
      const std::wstring path = it.full_path();
      log_line({L"a_13 : : collect_files_by_mask : file : ", path});
      record.on_disk = true;
      try {
        add_file(record, path, L"");
      } catch (const std::exception&) {
      }
      check_stop();
    }
  } catch (const scan_stopped_exception&) {
    return false;
  } catch (const std::exception&) {
  }
  return true;
}

bool reg_key_processor::a_13(areas::type area, const std::wstring& key, const std::wstring&,
                             const std::wstring& third, const std::wstring&, const std::wstring&) {
  return frame(L"a_13", [&] {
    const auto k = open_location_key(key);
    log_line({L"a_13 : key : ", key, L" : v_name : ", third});
    std::wstring folder;
    if (!winreg::read_string_value(k, third, folder)) return;
    log_line({L"a_13 : val : ", folder});
    if (winapi::is_wow64_process()) {
      replace_first_no_case(folder, L"%SYSTEM32%", L"%SystemRoot%\\SysWOW64");
      replace_first_no_case(folder, L"%PROGRAMFILES%", L"%ProgramW6432%");
    }
    folder = platform::ExpandEnvironmentStrings(folder);
    entry record = record_for(area, key);
    for (const wchar_t* mask : kStartupMasks)
      if (!collect_files_by_mask(record, folder, mask)) throw hand_back_false{};
    if (!record.files.empty()) report(record);
  });
}

bool reg_key_processor::a_29(areas::type area, const std::wstring& key, const std::wstring&,
                             const std::wstring&, const std::wstring&, const std::wstring&) {
  return frame(L"a_29", [&] {
    const std::vector<std::wstring> folders = user_startup_folders(key);
    entry record = record_for(area, key);
    for (const std::wstring& folder : folders) {
      check_stop();
      log_line({L"a_29 : folder : " + folder});
      collect_files_except(*this, record, folder, L"lnk");
    }
    if (!record.files.empty()) report(record);
    for (const std::wstring& folder : folders) {
      check_stop();
      log_line({L"a_29 : folder : " + folder});
      stop_unless(a_3(area, folder, L"", L"", L"", L""));
    }
  });
}

bool reg_key_processor::a_3(areas::type area, const std::wstring& key, const std::wstring&,
                            const std::wstring&, const std::wstring&, const std::wstring&) {
  return frame(L"a_3", [&] {
    const std::wstring folder = platform::ExpandEnvironmentStrings(key);
    log_line({L"a_3 : folder : ", folder});
    for (winapi::find_file_iterator it(folder, L"*.lnk"); !it.end(); ++it) {
      try {
        const std::wstring shortcut = it.full_path();
        log_line({L"a_3 : LNK : ", it->cFileName});
        std::wstring target;
        if (resolve_shortcut(shortcut, target)) {
          log_line({L"a_3 : resolved : ", target});
          entry record = record_for(area, key);
          record.value = platform::Utf16LeEncode(shortcut);
          record.value_type = kRegSzType;
          if (file_exists(target)) {
            record.on_disk = true;
            add_file(record, target, L"");
            report(record);
          }
        }
      } catch (const std::exception&) {
      }
      check_stop();
    }
  });
}

}  // namespace system_audit::autoruns::detail
