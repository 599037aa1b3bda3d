// The kill-chain builder: for each detection it walks the stored history
// from the detected object to its causes and effects, writes the graph as
// "<threat id>.zip" into the detects folder and announces it (product event
// 65). It runs on the kill-chain engine's worker, between two stored events;
// the bounds keep one build short and small whatever the host did.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "velta/feature_views.h"
#include "velta/kill_chain/builder/archive.h"

namespace VELTA::kill_chain {

class EventStorage;
struct DetectDescription;

struct KillChainBounds {
  // Processes above the detected one, and generations below it.
  std::uint32_t max_ancestors = 16;
  std::uint32_t max_depth = 8;
  // Nodes of one graph, and records taken from one list of one process.
  std::size_t max_nodes = 1000;
  std::size_t max_records = 256;
  // Events older than the detection by more than this, or newer by more than
  // `window_after`, are left out (FILETIME units). Processes themselves are
  // always taken: a parent may have started long before.
  std::uint64_t window_before = 7ull * 24 * 3600 * 10000000;
  std::uint64_t window_after = 3600ull * 10000000;
};

// The kinds of chain, as the build requests name them.
enum class ChainKind { process, file, url, email, memory };
// "process", "file", "URL", "email", "memory".
const char* ChainKindName(ChainKind kind);

// The graph document of one detection, without writing anything: the walk
// and the JSON text for at most `keep` nodes (all when larger than the
// graph). Throws data_source_error on a storage failure.
class KillChainDocument {
 public:
  KillChainDocument(std::shared_ptr<EventStorage> storage, ChainKind kind,
                    const DetectDescription& description, const KillChainBounds& bounds = {});
  ~KillChainDocument();
  KillChainDocument(const KillChainDocument&) = delete;
  KillChainDocument& operator=(const KillChainDocument&) = delete;

  std::size_t nodes() const;
  std::string Text(std::size_t keep) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

class KillChainBuilder : public BL::KillChainBuilderView {
 public:
  // Called with the id of every archive put into the detects folder.
  using Announce = std::function<void(const std::string& id)>;

  // `expiry_hours`: the events' expiry; archives older than it are deleted
  // after each build. What an interrupted build left in the work folder is
  // deleted here.
  KillChainBuilder(std::shared_ptr<EventStorage> storage, ArchiveFolders folders, Announce announce,
                   std::uint32_t expiry_hours, KillChainBounds bounds = {});

  // Throws std::runtime_error with the reason when no archive was written.
  void Build(const build_request& request) override;

 private:
  std::shared_ptr<EventStorage> storage_;
  ArchiveFolders folders_;
  Announce announce_;
  std::uint32_t expiry_hours_;
  KillChainBounds bounds_;
};

}  // namespace VELTA::kill_chain
