/*
 * Clears the group or other bits of a wanted mode when the parent grants that class no bit at all.
 */
#include "platform/fs/inherited_mode.h"

#include <sys/stat.h>

namespace platform::fs::detail {

mode_t InheritedMode(const std::filesystem::path& parent, mode_t wanted) {
  struct stat st {};
  if (::stat(parent.c_str(), &st) != 0) return wanted;
  // One granted bit keeps the class whole: parent 0750 turns 0666 into 0660.
  if ((st.st_mode & S_IRWXG) == 0) wanted &= ~static_cast<mode_t>(S_IRWXG);
  if ((st.st_mode & S_IRWXO) == 0) wanted &= ~static_cast<mode_t>(S_IRWXO);
  return wanted;
}

}  // namespace platform::fs::detail
