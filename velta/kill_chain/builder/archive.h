// The kill-chain archives of the detects folder: one zip archive per
// detection, "<id>.zip", holding the graph document "<id>.json". An archive
// is built in a work folder of its own and renamed into place, so that the
// connector, which reads the detects folder, never sees half of one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace VELTA::kill_chain {

// The archives the connector announces without a word: larger ones it
// leaves out.
inline constexpr std::uint64_t kMaxArchiveBytes = 102400;

// Whether `id` can name an archive: 1 to 64 letters, digits, '-', '_', '{'
// and '}' (a threat id text is one), so that no id becomes a path.
bool IsPlainKillChainId(const std::string& id);

struct ArchiveFolders {
  std::wstring detects;  // ends in a backslash
  std::wstring work;     // ends in a backslash; not read by the connector
};

// Writes "<id>.zip" into the detects folder from the document `make(keep)`
// gives, asking again with fewer nodes while the archive is larger than
// kMaxArchiveBytes. `make` returns the document for at most `keep` nodes of
// the `nodes` known; the archive keeps the file system's archive attribute,
// which marks it as not yet announced. Returns the number of nodes kept.
// Throws std::runtime_error (or zip::compress_error) on a failure; nothing
// is left in either folder then.
std::size_t WriteKillChainArchive(const ArchiveFolders& folders, const std::string& id,
                                  std::size_t nodes,
                                  const std::function<std::string(std::size_t keep)>& make);

// Deletes what an interrupted build left in the work folder; called before
// any build runs.
void ClearKillChainWork(const std::wstring& work);

// Deletes the archives of the detects folder last written before `cutoff`
// (FILETIME) but the one of `spared` (the id just written, which a clock set
// back must not take) and returns how many went; failures are logged.
std::size_t PruneKillChainArchives(const std::wstring& detects, std::uint64_t cutoff,
                                   const std::string& spared);

}  // namespace VELTA::kill_chain
