/*
 * Packs a kill chain's document into a zip in the work folder, cuts it to the size limit and moves
 * it into the detects folder, and clears both folders of old files. WriteKillChainArchive checks
 * the id, packs through Pack, repacks with fewer nodes while the zip is too large, then flushes,
 * marks and moves it. That order matters: whatever is done to the file must be finished before the
 * move gives it its final name. Its failures leave as exceptions, whereas the two cleaning
 * functions log a failed deletion and go on. The work path follows from the id alone, so builds of
 * one id must not overlap.
 */
#include "velta/kill_chain/builder/archive.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/text.h"
#include "platform/base/time.h"
#include "platform/fs/attributes.h"
#include "platform/fs/directory.h"
#include "platform/fs/file.h"
#include "platform/fs/operations.h"
#include "tool/zip/minizipper.h"
#include "velta/kill_chain/log.h"

namespace VELTA::kill_chain {

namespace {

constexpr int kLevel = 9;
// A size cut aims a little below the limit: the deflated size does not fall
// in proportion to the nodes left out.
constexpr double kCutMargin = 0.9;
// Counts packings, the first included: one before the loop and at most eleven inside it.
constexpr int kMaxAttempts = 12;

std::runtime_error Failure(const std::string& what, DWORD code) {
  return std::runtime_error("kill chain archive: " + what + " (error " + std::to_string(code) +
                            ")");
}

// Removes the work archive, whatever became of the build.
class WorkFile {
 public:
  explicit WorkFile(std::wstring path) : path_(std::move(path)) {}
  // After a successful move nothing is left under this path, so the deletion fails and its result
  // is ignored.
  ~WorkFile() { platform::fs::DeleteFile(path_); }
  // A copy would delete the same path a second time, perhaps under a build still using it.
  WorkFile(const WorkFile&) = delete;
  WorkFile& operator=(const WorkFile&) = delete;
  const std::wstring& path() const { return path_; }

 private:
  std::wstring path_;
};

// The document goes into the archive from memory as "<id>.json", timed as a
// file written now would be.
std::uint64_t Pack(const WorkFile& archive, const std::wstring& entry, const std::string& document) {
  {
    // The inner block ends the zipper's life before the size is read, so that the finished file is
    // measured.
    zip::minizipper zipper(archive.path(), false, kLevel);
    zipper.AddBytes(entry, document.data(), document.size(), platform::GetSystemTimeAsFileTime());
  }
  platform::fs::FileBasicInfo info;
  if (DWORD rc = platform::fs::GetFileAttributesEx(archive.path(), &info); rc != ERROR_SUCCESS)
    throw Failure("cannot read the archive's size", rc);
  return info.size;
}

// The archive's bytes reach the disk before it takes its name in the detects
// folder (the move syncs both folders): after a crash the name never stands
// for an empty or partial archive.
void FlushArchive(const std::wstring& archive) {
  DWORD error = ERROR_SUCCESS;
  // Nothing is written here, but Windows flushes a file only through a handle opened for writing.
  platform::fs::File file =
      platform::fs::File::Open(archive, platform::fs::GENERIC_WRITE, platform::fs::OPEN_EXISTING,
                               &error);
  if (!file) throw Failure("cannot open the archive to flush it", error);
  if (DWORD rc = file.Flush(); rc != ERROR_SUCCESS) throw Failure("cannot flush the archive", rc);
}

}  // namespace

// The set has no dot, slash, backslash or colon, so "..", "a\b" and "C:x" are all refused. A GUID
// in braces has 38 characters and fits.
bool IsPlainKillChainId(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
           c == '_' || c == '{' || c == '}';
  });
}

std::size_t WriteKillChainArchive(const ArchiveFolders& folders, const std::string& id,
                                  std::size_t nodes,
                                  const std::function<std::string(std::size_t keep)>& make) {
  if (!IsPlainKillChainId(id)) throw std::runtime_error("kill chain id is not a plain file name");
  for (const std::wstring* folder : {&folders.work, &folders.detects}) {
    if (DWORD rc = platform::fs::CreateDirectories(*folder); rc != ERROR_SUCCESS)
      throw Failure("cannot create the folder " + platform::WideToUtf8(*folder), rc);
  }
  const std::wstring name = platform::Utf8ToWide(id);
  const std::wstring entry = name + L".json";
  // Stands before the first packing, so that an exception from `make` or from Pack also removes a
  // partial file.
  WorkFile work(folders.work + name + L".zip");

  std::size_t keep = nodes;
  std::uint64_t size = Pack(work, entry, make(keep));
  // With 1000 nodes and 204800 bytes, twice the limit, the next try keeps 1000 * 0.9 * 0.5 = 450
  // nodes.
  for (int attempt = 1; size > kMaxArchiveBytes && keep > 1; ++attempt) {
    if (attempt == kMaxAttempts) throw std::runtime_error("kill chain archive: cannot cut to size");
    const auto aimed =
        static_cast<std::size_t>(static_cast<double>(keep) * kCutMargin *
                                 static_cast<double>(kMaxArchiveBytes) / static_cast<double>(size));
    // A very large archive can bring the aim down to 0, which becomes 1. The loop runs with `keep`
    // above 1, so the upper end is at least 1, as std::clamp requires.
    keep = std::clamp<std::size_t>(aimed, 1, keep - 1);
    size = Pack(work, entry, make(keep));
  }
  if (size > kMaxArchiveBytes)
    throw std::runtime_error("kill chain archive: the detected object alone exceeds the limit");

  FlushArchive(work.path());
  // The archive attribute is added to those the file has, and before the move, so the file is
  // already marked when it appears in the detects folder.
  const DWORD attributes = platform::fs::GetFileAttributes(work.path());
  if (attributes == platform::fs::INVALID_FILE_ATTRIBUTES)
    throw Failure("cannot read the archive's attributes", platform::GetLastError());
  if (DWORD rc = platform::fs::SetFileAttributes(work.path(),
                                                 attributes | platform::fs::FILE_ATTRIBUTE_ARCHIVE);
      rc != ERROR_SUCCESS)
    throw Failure("cannot mark the archive", rc);
  if (DWORD rc = platform::fs::MoveFileEx(work.path(), folders.detects + name + L".zip",
                                          platform::fs::MOVEFILE_REPLACE_EXISTING);
      rc != ERROR_SUCCESS)
    throw Failure("cannot move the archive into the detects folder", rc);
  return keep;
}

// Takes every file in the folder whatever its name, which is why no build may be running. A folder
// that cannot be listed is passed over in silence.
void ClearKillChainWork(const std::wstring& work) {
  std::vector<platform::fs::DirectoryEntry> entries;
  if (platform::fs::ListDirectory(work, &entries) != ERROR_SUCCESS) return;
  for (const auto& entry : entries) {
    if (entry.is_directory) continue;
    if (DWORD rc = platform::fs::DeleteFile(work + entry.name); rc != ERROR_SUCCESS) {
      VELTA_KILL_CHAIN_LOG(300) << "Kill chain: cannot delete a left-over work file, file = "
                                << platform::WideToUtf8(entry.name) << ", error = " << rc;
    }
  }
}

std::size_t PruneKillChainArchives(const std::wstring& detects, std::uint64_t cutoff,
                                   const std::string& spared) {
  const std::wstring own = platform::Utf8ToWide(spared) + L".zip";
  std::vector<platform::fs::DirectoryEntry> entries;
  if (platform::fs::ListDirectory(detects, &entries) != ERROR_SUCCESS) return 0;
  std::size_t removed = 0;
  for (const auto& entry : entries) {
    // A file written exactly at the cutoff stays.
    if (entry.is_directory || entry.last_write_time >= cutoff) continue;
    const std::wstring& name = entry.name;
    // The length test comes first: for a shorter name `size() - 4` would wrap round and compare
    // would throw.
    if (name.size() < 4 || name.compare(name.size() - 4, 4, L".zip") != 0 || name == own) continue;
    if (DWORD rc = platform::fs::DeleteFile(detects + name); rc != ERROR_SUCCESS) {
      VELTA_KILL_CHAIN_LOG(300) << "Kill chain: cannot delete an expired archive, file = "
                                << platform::WideToUtf8(name) << ", error = " << rc;
      // An archive that could not be deleted is not counted; the next pruning finds it again.
      continue;
    }
    ++removed;
    VELTA_KILL_CHAIN_LOG(400) << "Kill chain: expired archive deleted, file = "
                              << platform::WideToUtf8(name);
  }
  return removed;
}

}  // namespace VELTA::kill_chain
