/*
 * Walks a folder tree with an explicit stack of folder levels instead of recursion. Between calls
 * either the stack is empty, which is the end, or its top level stands on a valid entry; the
 * constructor and next() both restore this through pop_exhausted. The list of visited ids keeps
 * links from leading the walk round in circles.
 */
#include "tool/system/recursive_file_iterator.h"

#include "platform/fs/attributes.h"

namespace winapi {

namespace {

bool IsFolder(const WIN32_FIND_DATAW& data) {
  return (data.dwFileAttributes & platform::fs::FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

recursive_file_iterator::recursive_file_iterator(std::wstring_view directory, links mode)
    : recursive_file_iterator(directory, L"*", mode) {}

recursive_file_iterator::recursive_file_iterator(std::wstring_view directory,
                                                 std::wstring_view pattern, links mode)
    : mode_(mode) {
  // The folder itself counts as entered, so a link back to it ends there.
  if (mode_ == links::follow) {
    FileSystemId root;
    std::string error;
    // A root that cannot be identified is merely not recorded; the walk still goes on.
    if (get_file_system_id(std::wstring(directory), root, error)) visited_.push_back(root);
  }
  levels_.emplace_back(directory, pattern);
  pop_exhausted();
}

// Needs a current entry. dwReserved0 holds a reparse tag only when the reparse attribute is set,
// so that is tested first. Folders with other tags count as ordinary ones.
bool recursive_file_iterator::is_link() const {
  const auto& d = data();
  return IsFolder(d) && (d.dwFileAttributes & platform::fs::FILE_ATTRIBUTE_REPARSE_POINT) &&
         (d.dwReserved0 == platform::fs::IO_REPARSE_TAG_SYMLINK ||
          d.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT);
}

std::wstring recursive_file_iterator::unvisited_target() {
  // A link whose target cannot be read counts as visited.
  std::wstring target = get_reparse_target(full_path());
  if (target.empty()) return {};
  // Two paths of one folder share its id, whatever way they are written.
  FileSystemId id;
  std::string error;
  if (!get_file_system_id(target, id, error)) return {};
  for (const auto& seen : visited_) {
    if (seen == id) return {};
  }
  visited_.push_back(id);
  return target;
}

void recursive_file_iterator::next() {
  if (end()) return;
  std::wstring descend;
  if (IsFolder(data())) {
    if (!is_link()) {
      descend = full_path();
    } else if (mode_ == links::follow) {
      descend = unvisited_target();
    }
  }
  if (!descend.empty()) {
    // Opened without a pattern, so the constructor's pattern filters the first level only.
    find_file_iterator level(descend);
    if (!level.end()) {
      // The parent stays on the folder's entry while its content is walked; pop_exhausted steps it
      // later. An empty folder is not pushed, and its parent steps at once.
      levels_.push_back(std::move(level));
      return;
    }
  }
  levels_.back().next();
  pop_exhausted();
}

void recursive_file_iterator::pop_exhausted() {
  // Stepping a parent may exhaust it too, so the loop climbs until a level has an entry or none is
  // left.
  while (!levels_.empty() && levels_.back().end()) {
    levels_.pop_back();
    if (!levels_.empty()) levels_.back().next();
  }
}

}  // namespace winapi
