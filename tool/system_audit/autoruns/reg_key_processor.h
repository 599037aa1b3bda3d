// The scan's one processor object: options, search folders, the scan-wide
// sets of class ids and files, the processors that walk registry locations
// and the functions that resolve what a value names into files on disk.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/registry/registry.h"
#include "tool/system/winreg.h"
#include "tool/system_audit/autoruns/area_scanner.h"
#include "tool/system_audit/autoruns/entry.h"

namespace interpreter::services::recognition {
class BoundedRegex;
}
namespace platform::taskschd {
class TaskFolder;
}

namespace system_audit::autoruns::detail {

using interpreter::services::recognition::BoundedRegex;

// Orders texts by their case-folded characters.
struct less_no_case {
  bool operator()(const std::wstring& a, const std::wstring& b) const;
};
bool equal_no_case(std::wstring_view a, std::wstring_view b);

// The four expressions of the resolution functions, compiled once per
// process with the bounded engine (registry data is written by any program).
struct regex_set {
  const BoundedRegex& class_id;
  const BoundedRegex& program_at_start;
  const BoundedRegex& path_token;
  const BoundedRegex& first_token;
};
const regex_set& expressions();

// The leftmost match of `expression` in `text`; a search stopped at the
// engine's limit counts as no match and writes a line.
std::optional<std::pair<std::size_t, std::size_t>> find_match(const BoundedRegex& expression,
                                                              std::wstring_view text);
// Whether `expression` matches the whole of `text` (a limit hit: no).
bool matches_whole(const BoundedRegex& expression, std::wstring_view text);
// A processor's own pattern, compiled to match a whole name without regard
// to case; nullptr when it does not compile.
std::unique_ptr<BoundedRegex> compile_whole_text_pattern(const std::wstring& pattern);

std::pair<bool, std::wstring> find_clsid(std::wstring_view text);
struct path_token {
  bool found = false;
  std::wstring token;
  std::wstring rest;
};
path_token next_path_token(std::wstring_view text);
std::pair<bool, std::vector<std::wstring>> split_command_line(std::wstring_view text);
bool is_path_like(std::wstring_view text);
bool file_exists(const std::wstring& path);
bool is_wow6432_key(std::wstring_view key_path);
void to_syswow64(std::wstring& path, bool flag);
// Replaces the first occurrence of `from`, compared without case.
bool replace_first_no_case(std::wstring& text, std::wstring_view from, std::wstring_view to);
// Spaces, then double quotes, then spaces cut from both ends.
std::wstring trim_token(std::wstring_view text);

// Opens a full key path ("HKEY_LOCAL_MACHINE\\...") for reading the 64-bit
// view; throws winapi::last_error when it cannot.
winapi::scoped_reg_key open_location_key(const std::wstring& path);
// Opens the subkey `name` (as enumerated) of an open location key the same
// way, from the key's handle rather than its full path.
winapi::scoped_reg_key open_location_subkey(HKEY key, const std::wstring& name);

// The startup folder of every user profile: each profile's folder of the
// profile list joined with `relative_folder`, in the list's order. A profile
// key that cannot be opened throws and ends the list.
std::vector<std::wstring> user_startup_folders(const std::wstring& relative_folder);

class reg_key_processor;
// Attaches every entry of `folder` whose extension is not `extension` (case
// counts) and sets on_disk; a folder that cannot be listed attaches nothing.
bool collect_files_except(reg_key_processor& processor, entry& record, const std::wstring& folder,
                          const std::wstring& extension);

class reg_key_processor {
 public:
  static constexpr REGSAM key_access = 0x20119;  // KEY_READ | KEY_WOW64_64KEY

  reg_key_processor(area_scanner::options opts, item_callback on_item, void* context,
                    continue_predicate keep_going);
  ~reg_key_processor();
  reg_key_processor(const reg_key_processor&) = delete;
  reg_key_processor& operator=(const reg_key_processor&) = delete;

  const area_scanner::options& options() const { return options_; }
  const std::vector<std::wstring>& search_directories() const { return search_directories_; }
  const std::wstring& system_root() const { return system_root_; }

  // A location's pattern compiled once per scan to match a whole name
  // without regard to case; nullptr when it does not compile.
  const BoundedRegex* whole_text_pattern(const std::wstring& pattern);

  void check_stop() const;
  void report(const entry& record) const;
  void add_file(entry& record, const std::wstring& path, const std::wstring& note);

  // Resolution of values and command lines; false means the scan must stop.
  bool get_ar(entry& record, HKEY key, const std::wstring& value_name, int mode);
  std::wstring get_ar_val(entry& record, HKEY key, const std::wstring& value_name);
  // The same for a value its key's enumeration handed over with its data,
  // which is not read a second time.
  bool get_ar(entry& record, const winreg::registry_value& value, int mode);
  std::wstring get_ar_val(entry& record, const winreg::registry_value& value);
  bool get_cl_ar(entry& record, const std::wstring& text, int mode);
  bool get_ar_by_clsid(const entry& record, const std::wstring& class_id);
  bool get_m_autorun(entry& record, HKEY key, const std::wstring& value_name);
  bool get_csm_ar(entry& record, HKEY key, const std::wstring& value_name);
  void pr_env(std::wstring& text) const;
  bool cfe(entry& record, const std::wstring& candidate);
  bool find_with_extensions(entry& record, const std::wstring& folder,
                            const std::wstring& sub_folder, const std::wstring& name);

  // Task folders below the root that are walked; deeper ones are left out.
  static constexpr unsigned max_task_folder_depth = 32;
  // One task folder and, below it, its subfolders; a stop throws.
  void est(areas::type area, const platform::taskschd::TaskFolder& folder, unsigned depth = 0);
  // Attaches the entries of `folder` matching `mask`; false only on a stop.
  bool collect_files_by_mask(entry& record, const std::wstring& folder, const std::wstring& mask);

  // The registry processors: (area, key, second, third, fourth, fifth).
#define VELTA_AUTORUN_PROCESSOR(name)                                              \
  bool name(areas::type area, const std::wstring& key, const std::wstring& second, \
            const std::wstring& third, const std::wstring& fourth, const std::wstring& fifth)
  VELTA_AUTORUN_PROCESSOR(a_1);
  VELTA_AUTORUN_PROCESSOR(a_2);
  VELTA_AUTORUN_PROCESSOR(a_3);
  VELTA_AUTORUN_PROCESSOR(a_4);
  VELTA_AUTORUN_PROCESSOR(a_5);
  VELTA_AUTORUN_PROCESSOR(a_6);
  VELTA_AUTORUN_PROCESSOR(a_7);
  VELTA_AUTORUN_PROCESSOR(a_8);
  VELTA_AUTORUN_PROCESSOR(a_10);
  VELTA_AUTORUN_PROCESSOR(a_11);
  VELTA_AUTORUN_PROCESSOR(a_12);
  VELTA_AUTORUN_PROCESSOR(a_13);
  VELTA_AUTORUN_PROCESSOR(a_14);
  VELTA_AUTORUN_PROCESSOR(a_15);
  VELTA_AUTORUN_PROCESSOR(a_16);
  VELTA_AUTORUN_PROCESSOR(a_17);
  VELTA_AUTORUN_PROCESSOR(a_18);
  VELTA_AUTORUN_PROCESSOR(a_19);
  VELTA_AUTORUN_PROCESSOR(a_20);
  VELTA_AUTORUN_PROCESSOR(a_21);
  VELTA_AUTORUN_PROCESSOR(a_22);
  VELTA_AUTORUN_PROCESSOR(a_23);
  VELTA_AUTORUN_PROCESSOR(a_24);
  VELTA_AUTORUN_PROCESSOR(a_25);
  VELTA_AUTORUN_PROCESSOR(a_26);
  VELTA_AUTORUN_PROCESSOR(a_27);
  VELTA_AUTORUN_PROCESSOR(a_28);
  VELTA_AUTORUN_PROCESSOR(a_29);
  VELTA_AUTORUN_PROCESSOR(a_30);
#undef VELTA_AUTORUN_PROCESSOR

 private:
  bool per_subkey(const wchar_t* label, const std::wstring& key, const std::wstring& second,
                  const std::function<bool(const std::wstring&)>& base);
  std::vector<std::wstring> a_18_level(areas::type area, const std::wstring& key,
                                       const std::wstring& second, const BoundedRegex& handler,
                                       const std::wstring& value_name);

  area_scanner::options options_;
  const regex_set& regex_;
  std::vector<std::wstring> search_directories_;
  std::wstring system_root_;
  item_callback on_item_;
  void* context_;
  continue_predicate continue_;
  std::mutex class_ids_lock_;
  std::set<std::wstring, less_no_case> seen_class_ids_;
  std::mutex patterns_lock_;
  std::map<std::wstring, std::unique_ptr<BoundedRegex>> patterns_;
  std::mutex files_lock_;
  // The reported files' paths, case-folded as less_no_case folds them.
  std::unordered_set<std::wstring> seen_files_;
  // Whether the process runs under WOW64, asked once per scan: it does not
  // change while the process runs. The file checks switch redirection off
  // unless the process is known not to run under WOW64 (a question that
  // failed is asked again by every check, which then fails as it would).
  bool wow64_process_ = false;
  bool checks_redirected_ = true;
  // The search folders this scan found missing, as they were written
  // (search folder, then sub-folder): nothing is looked for in them again
  // during the scan. The next scan, with a processor of its own, looks again.
  std::mutex folders_lock_;
  std::map<std::wstring, bool> folder_missing_;
  bool folder_missing(const std::wstring& folder);
};

}  // namespace system_audit::autoruns::detail
