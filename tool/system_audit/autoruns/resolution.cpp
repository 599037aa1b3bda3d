// What a value, a class id or a command line names on disk.
#include <cwctype>
#include <exception>
#include <optional>
#include <string_view>

#include "platform/base/environment.h"
#include "platform/fs/attributes.h"
#include "tool/system/error.h"
#include "tool/system/winapi.h"
#include "tool/system/winreg.h"
#include "tool/system/wow64.h"
#include "tool/system_audit/autoruns/reg_key_processor.h"

namespace system_audit::autoruns::detail {

namespace {

constexpr std::uint32_t kRegMultiSz = 7;

// The data as UTF-16 text up to its first zero character.
std::wstring text_of(const std::vector<std::uint8_t>& data, std::size_t size) {
  // Bytes pair up low byte first, so 43 00 3A 00 reads as "C:". The i + 1 bounds leave out an odd
  // last byte, and the loop stays within both the stated size and the vector's real length.
  std::wstring text;
  for (std::size_t i = 0; i + 1 < size && i + 1 < data.size(); i += 2) {
    const wchar_t c = static_cast<wchar_t>(data[i] | (data[i + 1] << 8));
    if (c == 0) break;
    text += c;
  }
  return text;
}

// Copies the first value.size bytes of the data, so value.size must not exceed value.data.size().
void store(entry& record, const winreg::value_data& value, const std::wstring& name) {
  record.value.assign(value.data.begin(), value.data.begin() + static_cast<long>(value.size));
  record.name = name;
  record.value_type = value.type;
}

// Lower case is also what ends up in the records: "C:\Apps\one.exe" is reported as
// c:\apps\one.exe.
std::wstring trimmed_lower(const std::wstring& candidate) {
  std::wstring copy = trim_token(candidate);
  for (wchar_t& c : copy) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  return copy;
}

// get_ar_by_clsid tries each of these in turn, because a class may be registered in one registry
// view and not in another.
constexpr const wchar_t* kInProcRoots[] = {
    L"HKEY_CLASSES_ROOT\\CLSID\\", L"HKEY_CLASSES_ROOT\\Wow6432Node\\CLSID\\",
    L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\CLSID\\",
    L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\Wow6432Node\\CLSID\\",
    L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Classes\\CLSID\\"};

// The empty suffix comes first so that a name which already has its extension is tried as written.
constexpr const wchar_t* kSuffixes[] = {L"", L".exe", L".dll", L".com", L".bat", L".cmd"};

// Whether a folder's path followed by `name` (and any suffix) names an entry
// of that folder: no separator, and not a name of dots and spaces alone,
// which Windows reads as the folder itself or its parent.
bool stays_in_folder(std::wstring_view name) {
  return name.find_first_of(L"\\/") == std::wstring_view::npos &&
         name.find_first_not_of(L". ") != std::wstring_view::npos;
}

}  // namespace

bool reg_key_processor::folder_missing(const std::wstring& folder) {
  {
    // The lock is dropped before the disk is asked, so a slow lookup does not hold up other
    // threads. Two threads may then look at the same folder at once.
    std::lock_guard lock(folders_lock_);
    if (const auto known = folder_missing_.find(folder); known != folder_missing_.end())
      return known->second;
  }
  // Only a folder that is not there counts, not one that cannot be looked at.
  const DWORD error = platform::fs::CheckFileExists(folder);
  const bool missing = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
  std::lock_guard lock(folders_lock_);
  // If another thread stored its answer in the meantime, emplace keeps that one and both return
  // it. The answer is not looked up again, so a folder made later still counts as missing for this
  // processor.
  return folder_missing_.emplace(folder, missing).first->second;
}

winapi::scoped_reg_key open_location_key(const std::wstring& path) {
  // A path whose root is unknown fails with the error of a key that does not exist, so callers
  // need no separate case for it.
  const auto [root, subpath] = winreg::find_root_key(path);
  if (root == nullptr) throw winapi::last_error(ERROR_FILE_NOT_FOUND, 0, "autoruns");
  return winapi::scoped_reg_key(
      winapi::reg_open_key_checked(root, subpath, reg_key_processor::key_access));
}

winapi::scoped_reg_key open_location_subkey(HKEY key, const std::wstring& name) {
  return winapi::scoped_reg_key(
      winapi::reg_open_key_checked(key, name, reg_key_processor::key_access));
}

// The result says whether the scan goes on, not whether something was found. A stop becomes false;
// any other failure costs only this value and gives true, so the caller moves on to the next one.
bool reg_key_processor::get_ar(entry& record, HKEY key, const std::wstring& value_name, int mode) {
  try {
    const std::wstring text = get_ar_val(record, key, value_name);
    log_line({L"get_ar : v_name : ", value_name, L" : val : ", text});
    return get_cl_ar(record, text, mode);
  } catch (const scan_stopped_exception&) {
    return false;
  } catch (const std::exception&) {
    return true;
  }
}

bool reg_key_processor::get_ar(entry& record, const winreg::registry_value& value, int mode) {
  try {
    const std::wstring text = get_ar_val(record, value);
    log_line({L"get_ar : v_name : ", value.name, L" : val : ", text});
    return get_cl_ar(record, text, mode);
  } catch (const scan_stopped_exception&) {
    return false;
  } catch (const std::exception&) {
    return true;
  }
}

std::wstring reg_key_processor::get_ar_val(entry& record, const winreg::registry_value& value) {
  // The record keeps all the raw bytes, while the returned text ends at the first zero character.
  record.value = value.data;
  record.name = value.name;
  record.value_type = value.type;
  const std::wstring text = text_of(value.data, value.data.size());
  log_line({L"get_ar_val : v_name : ", value.name, L" : val : ", text});
  return text;
}

// When the value cannot be read, the record keeps the fields it had and the text is empty; the
// failure does not reach the caller.
std::wstring reg_key_processor::get_ar_val(entry& record, HKEY key,
                                           const std::wstring& value_name) {
  try {
    const winreg::value_data value = winreg::read_value(key, value_name);
    store(record, value, value_name);
    const std::wstring text = text_of(value.data, value.size);
    log_line({L"get_ar_val : v_name : ", value_name, L" : val : ", text});
    return text;
  } catch (const std::exception&) {
    return {};
  }
}

// Bit 1 of mode looks for a class id in the text and bit 2 looks for files, so 3 does both. The
// class id is sought in the text as stored, before variables are expanded.
bool reg_key_processor::get_cl_ar(entry& record, const std::wstring& text, int mode) {
  log_line({L"get_cl_ar : ", text});
  if (mode & 1) {
    const auto [found, class_id] = find_clsid(text);
    if (found && !get_ar_by_clsid(record, class_id)) return false;
  }
  if (mode & 2) {
    std::wstring copy = text;
    pr_env(copy);
    if (!cfe(record, copy)) return false;
    // The whole text has been tried before it is split, which finds an unquoted path with spaces.
    // For C:\Apps\p0.exe /x the whole names no file, and the token C:\Apps\p0.exe then does.
    const auto [any, tokens] = split_command_line(copy);
    for (const std::wstring& token : tokens) {
      // A text of one token would otherwise be looked up twice.
      if (token == copy) continue;
      if (!cfe(record, token)) return false;
    }
  }
  return true;
}

bool reg_key_processor::get_ar_by_clsid(const entry& record, const std::wstring& class_id) {
  {
    std::lock_guard lock(class_ids_lock_);
    // The first caller to insert a class id does the work; later ones, on any thread, return true
    // at once. The lock covers just the insertion, not the registry reads.
    if (!seen_class_ids_.insert(class_id).second) return true;
  }
  // The loop overwrites key, name and value, so it works on a copy and leaves the caller's record
  // as it was.
  entry own = record;
  for (const wchar_t* root : kInProcRoots) {
    const std::wstring path = root + class_id + L"\\InProcServer32";
    log_line({L"get_ar_by_clsid : key : ", path});
    winapi::scoped_reg_key key;
    try {
      key = open_location_key(path);
    } catch (const std::exception&) {
      // A class is seldom present under every root, so a key that will not open just means trying
      // the next.
      continue;
    }
    // Must be set before get_ar, since cfe chooses its system folder by record.key.
    own.key = path;
    // The empty name reads the key's default value. Mode 2 looks for files only, so a class id in
    // that value cannot lead back into this method.
    if (!get_ar(own, key, L"", 2)) return false;
  }
  return true;
}

bool reg_key_processor::get_m_autorun(entry& record, HKEY key, const std::wstring& value_name) {
  try {
    const winreg::value_data value = winreg::read_value(key, value_name);
    log_line({L"get_m_autorun : v_name : ", value_name});
    store(record, value, value_name);
    std::vector<std::wstring> items;
    if (value.type == kRegMultiSz) {
      std::wstring item;
      // The data a 0 b 0 0 gives the items "a" and "b"; the closing extra zero meets an empty item
      // and adds nothing.
      for (std::size_t i = 0; i + 1 < value.size; i += 2) {
        const wchar_t c = static_cast<wchar_t>(value.data[i] | (value.data[i + 1] << 8));
        if (c != 0) {
          item += c;
        } else {
          if (!item.empty()) items.push_back(std::move(item));
          // A moved-from string has an unspecified value, so it is cleared before the next item is
          // built.
          item.clear();
        }
      }
      // Keeps a last item that has no closing zero.
      if (!item.empty()) items.push_back(std::move(item));
    } else {
      items.push_back(text_of(value.data, value.size));
    }
    for (const std::wstring& item : items)
      if (!get_cl_ar(record, item, 3)) return false;
    return true;
  } catch (const scan_stopped_exception&) {
    return false;
  } catch (const std::exception&) {
    return true;
  }
}

bool reg_key_processor::get_csm_ar(entry& record, HKEY key, const std::wstring& value_name) {
  try {
    const winreg::value_data value = winreg::read_value(key, value_name);
    log_line({L"get_csm_ar : v_name : ", value_name});
    store(record, value, value_name);
    const std::wstring text = text_of(value.data, value.size);
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find(L',', start);
      if (end == std::wstring::npos) end = text.size();
      // For "a,,b" the loop takes "a" at 0, skips the empty part at 2 and takes "b" at 3.
      if (end > start && !get_cl_ar(record, text.substr(start, end - start), 3)) return false;
      start = end + 1;
    }
    return true;
  } catch (const scan_stopped_exception&) {
    return false;
  } catch (const std::exception&) {
    return true;
  }
}

void reg_key_processor::pr_env(std::wstring& text) const {
  // These rewrites must come before the expansion, which replaces the variable names they put in.
  // \SystemRoot\x.sys becomes %SystemRoot%\x.sys and then C:\Windows\x.sys.
  replace_first_no_case(text, L"\\SystemRoot\\", L"%SystemRoot%\\");
  if (wow64_process_) {
    replace_first_no_case(text, L"%SYSTEM32%", L"%SystemRoot%\\SysWOW64");
    // In a 32-bit process on 64-bit Windows, %ProgramFiles% expands to the x86 folder;
    // %ProgramW6432% names the 64-bit one.
    replace_first_no_case(text, L"%PROGRAMFILES%", L"%ProgramW6432%");
  }
  text = platform::ExpandEnvironmentStrings(text);
  log_line({L"pr_env : ", text});
}

bool reg_key_processor::cfe(entry& record, const std::wstring& candidate) {
  // Being declared out here, the guard lasts until the method returns and so covers the folder
  // searches and the callback too.
  std::optional<winapi::wow64_fs_redirection_guard> redirection;
  if (checks_redirected_) redirection.emplace();
  const std::wstring copy = trimmed_lower(candidate);
  if (is_path_like(copy) && file_exists(copy)) {
    log_line({L"cfe : ", copy});
    record.on_disk = true;
    // add_file leaves out a file that an earlier entry already holds, so the callback can get a
    // record with on_disk set and no files.
    add_file(record, copy, L"");
    const bool go_on = on_item_(context_, record);
    // The caller reuses the record for its next token, which must start without these files.
    record.files.clear();
    return go_on;
  }
  const bool wow = is_wow6432_key(record.key);
  if (options_.flags & area_scanner::options::search_path) {
    for (const std::wstring& directory : search_directories_) {
      check_stop();
      std::wstring folder = directory;
      // Works on a copy, because search_directories_ serves every later lookup as well.
      to_syswow64(folder, wow);
      log_line({L"cfe : path : ", folder});
      find_with_extensions(record, folder, L"", copy);
    }
  }
  if (options_.flags & area_scanner::options::expand_system_root) {
    log_line({L"cfe : path : ", system_root_});
    find_with_extensions(record, system_root_, L"", copy);
    if (wow) {
      log_line({L"cfe : path : ", system_root_ + L"SysWOW64\\"});
      find_with_extensions(record, system_root_, L"syswow64\\", copy);
    } else {
      log_line({L"cfe : path : ", system_root_ + L"System32\\"});
      find_with_extensions(record, system_root_, L"system32\\", copy);
    }
  }
  // Hits from all searched folders go out in a single call, and a search without hits makes none.
  // A refusal is thrown here, whereas the direct hit above returns false; callers must handle
  // both.
  if (!record.files.empty()) {
    if (!on_item_(context_, record)) throw scan_stopped_exception{};
    record.files.clear();
  }
  return true;
}

bool reg_key_processor::find_with_extensions(entry& record, const std::wstring& folder,
                                             const std::wstring& sub_folder,
                                             const std::wstring& name) {
  // A name that stays in the folder is not there while the folder is not.
  if (stays_in_folder(name) && folder_missing(folder + sub_folder)) return true;
  // There is no break after a hit: with tool.exe and tool.dll both in the folder, the name "tool"
  // attaches both.
  for (const wchar_t* suffix : kSuffixes) {
    const std::wstring candidate = folder + sub_folder + name + suffix;
    if (!file_exists(candidate)) continue;
    log_line({L"cfext : ", candidate});
    record.on_disk = true;
    add_file(record, candidate, L"");
  }
  return true;
}

}  // namespace system_audit::autoruns::detail
