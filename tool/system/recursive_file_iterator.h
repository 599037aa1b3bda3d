// A depth-first walk over a folder and its sub-folders, one find_file_iterator
// level per folder: a folder entry comes before its content, exhausted levels
// are popped and their parent stepped.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tool/system/fsid.h"
#include "tool/system/winapi.h"

namespace winapi {

inline constexpr DWORD IO_REPARSE_TAG_MOUNT_POINT = 0xA0000003u;

class recursive_file_iterator {
 public:
  enum class links {
    // A folder that is a symbolic link or a mount point is entered through
    // its target, each target once (told by its file-system id); a link whose
    // target cannot be read or identified is not entered. For walkers that
    // only read.
    follow,
    // Such a folder is an entry like any other and never entered: for
    // walkers that change what they find, which must stay inside the folder.
    skip,
  };

  recursive_file_iterator(std::wstring_view directory, links mode);
  // The walk of the entries of `directory` that match `pattern` (a
  // FindFirstFile pattern), each matching folder with its whole content.
  recursive_file_iterator(std::wstring_view directory, std::wstring_view pattern, links mode);

  bool end() const { return levels_.empty(); }
  const WIN32_FIND_DATAW& data() const { return levels_.back().data(); }
  // The folder of the current entry (ending with a backslash) and its path.
  const std::wstring& directory() const { return levels_.back().directory(); }
  std::wstring full_path() const { return levels_.back().full_path(); }
  // 0 for the entries of the folder the walk began with.
  std::size_t depth() const { return levels_.size() - 1; }
  // Whether the current entry is a folder that is a link or a mount point.
  bool is_link() const;
  void next();

 private:
  // The target of the current link entry when it has not been entered yet
  // (its id is then added to the visited list); empty otherwise.
  std::wstring unvisited_target();
  void pop_exhausted();

  links mode_;
  std::vector<find_file_iterator> levels_;
  // The file-system ids of the link targets entered, and of the walk's root.
  std::vector<FileSystemId> visited_;
};

// The walk of the updates and of the IOC file scan: every file and folder
// below the root, links and mount points entered through their targets, each
// target once. A target outside the host's drives has no reparse target and
// is never entered, so a link to the Linux host's own folders ends there.
class recursive_find_file_iterator : public recursive_file_iterator {
 public:
  explicit recursive_find_file_iterator(std::wstring_view root)
      : recursive_file_iterator(root, links::follow) {}
};

}  // namespace winapi
