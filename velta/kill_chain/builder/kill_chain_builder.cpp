/*
 * Turns one build request into an archive: `Build` derives the kind from the request's type, has a
 * KillChainDocument walk the history, and hands the archive writer a callback that renders the
 * document for a given number of nodes. The walk is done once, in the document's constructor;
 * `Text` works from the stored graph, so rendering again asks the storage nothing. Announcing
 * follows the write, and old archives are pruned last, after a build that succeeded.
 */
#include "velta/kill_chain/builder/kill_chain_builder.h"

#include <cpprest/json.h>

#include <exception>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/base/time.h"
#include "velta/kill_chain/build_requests.h"
#include "velta/kill_chain/builder/chain_graph.h"
#include "velta/kill_chain/builder/chain_walk.h"
#include "velta/kill_chain/builder/data_source.h"
#include "velta/kill_chain/event_storage.h"
#include "velta/kill_chain/log.h"

namespace VELTA::kill_chain {

namespace {

using web::json::value;

// FILETIME counts 100 ns ticks, 10,000,000 a second, so an hour is 36,000,000,000. That does not
// fit 32 bits, hence the ull factor.
constexpr std::uint64_t kTicksPerHour = 3600ull * 10000000;

value DetectionMetadata(ChainKind kind, const DetectDescription& d) {
  value m = value::object();
  m["kind"] = GraphString(ChainKindName(kind));
  m["time"] = GraphNumber(d.detect_time);
  m["threat_id"] = GraphString(d.threat_id);
  m["machine_guid"] = GraphString(d.machine_guid);
  // Absent optional values are written as JSON null, so the key is present in every document.
  m["md5"] = d.md5 ? GraphString(*d.md5) : value::null();
  m["sha256"] = d.sha256 ? GraphString(*d.sha256) : value::null();
  m["verdict"] = GraphString(d.verdict_name);
  m["processing_mode"] = GraphString(ProcessingModeName(d.processing_mode));
  m["threat_status"] = GraphNumber(d.threat_status);
  m["untreated_reason"] = GraphNumber(d.untreated_reason);
  value object = value::object();
  object["name"] = GraphString(d.object_name);
  object["type"] = GraphString(ObjectTypeName(d.object_type));
  m["object"] = std::move(object);
  value actions = value::array();
  // Assigning one past the end of a JSON array grows it, so the array needs no size beforehand.
  for (std::size_t i = 0; i < d.actions.size(); ++i) actions[i] = GraphNumber(d.actions[i]);
  m["actions"] = std::move(actions);
  m["unique_pid"] = d.unique_pid ? GraphNumber(*d.unique_pid) : value::null();
  return m;
}

ChainKind KindOf(const build_request& request) {
  // The kind is carried only by the request's dynamic type; a new request type needs a line here,
  // or its build ends in the exception below.
  if (dynamic_cast<const build_process_kill_chain*>(&request)) return ChainKind::process;
  if (dynamic_cast<const build_file_kill_chain*>(&request)) return ChainKind::file;
  if (dynamic_cast<const build_URL_kill_chain*>(&request)) return ChainKind::url;
  if (dynamic_cast<const build_email_kill_chain*>(&request)) return ChainKind::email;
  if (dynamic_cast<const build_memory_kill_chain*>(&request)) return ChainKind::memory;
  throw std::runtime_error(std::string("unknown kill chain request ") + request.what());
}

// One walk over the stored history, breadth first from the detected object,
// so that the order of discovery is also the order of distance.
}  // namespace

const char* ChainKindName(ChainKind kind) {
  switch (kind) {
    case ChainKind::process:
      return "process";
    case ChainKind::file:
      return "file";
    case ChainKind::url:
      return "URL";
    case ChainKind::email:
      return "email";
    case ChainKind::memory:
      return "memory";
  }
  // Reached only by a value outside the enumerators. With no default case above, a compiler can
  // warn when a new kind is left out.
  return "unknown";
}

// Everything `Text` needs once the walk is over; `Text` copies the metadata and the cuts and
// leaves these as they are.
struct KillChainDocument::State {
  ChainGraph graph;
  value metadata;
  std::set<std::string> cuts;
};

KillChainDocument::KillChainDocument(std::shared_ptr<EventStorage> storage, ChainKind kind,
                                     const DetectDescription& description,
                                     const KillChainBounds& bounds)
    : state_(std::make_unique<State>()) {
  // The source lives only as long as this constructor, so the finished document does not hold on
  // to the storage.
  KillChainDataSource source(std::move(storage));
  ChainWalk walk = WalkKillChain(source, kind, description, bounds);
  state_->graph = std::move(walk.graph);
  state_->cuts = std::move(walk.cuts);
  state_->metadata = value::object();
  state_->metadata["detection"] = DetectionMetadata(kind, description);
  value limits = value::object();
  limits["max_ancestors"] = GraphNumber(bounds.max_ancestors);
  limits["max_depth"] = GraphNumber(bounds.max_depth);
  limits["max_nodes"] = GraphNumber(bounds.max_nodes);
  limits["max_records"] = GraphNumber(bounds.max_records);
  limits["max_archive_bytes"] = GraphNumber(kMaxArchiveBytes);
  state_->metadata["bounds"] = std::move(limits);
}

// Defaulted here and not in the header because the unique_ptr can delete a State only where that
// type is complete.
KillChainDocument::~KillChainDocument() = default;

std::size_t KillChainDocument::nodes() const {
  return state_->graph.size();
}

std::string KillChainDocument::Text(std::size_t keep) const {
  // Copies, so that one call's cut reasons and counts do not leak into the next call with another
  // `keep`.
  value metadata = state_->metadata;
  std::set<std::string> cuts = state_->cuts;
  const std::size_t found = state_->graph.size();
  // With 1000 nodes found, a `keep` of 400 adds this reason and reports 400 kept; a `keep` of 5000
  // adds nothing and reports 1000.
  if (keep < found) cuts.insert("size limit");
  value reasons = value::array();
  std::size_t i = 0;
  // The set yields its strings sorted and without repeats, so the reasons come in a stable order.
  for (const std::string& cut : cuts) reasons[i++] = GraphString(cut);
  metadata["cut"] = value::boolean(!cuts.empty());
  metadata["cut_reasons"] = std::move(reasons);
  metadata["nodes_found"] = GraphNumber(found);
  metadata["nodes_kept"] = GraphNumber(std::min(keep, found));
  return state_->graph.Serialize(keep, metadata);
}

KillChainBuilder::KillChainBuilder(std::shared_ptr<EventStorage> storage, ArchiveFolders folders,
                                   Announce announce, std::uint32_t expiry_hours,
                                   KillChainBounds bounds)
    : storage_(std::move(storage)),
      folders_(std::move(folders)),
      announce_(std::move(announce)),
      expiry_hours_(expiry_hours),
      bounds_(bounds) {
  // Uses the member because the `folders` parameter has already been moved from.
  ClearKillChainWork(folders_.work);
}

void KillChainBuilder::Build(const build_request& request) {
  const DetectDescription& description = request.description();
  const std::string& id = description.threat_id;
  try {
    const ChainKind kind = KindOf(request);
    // The id becomes the archive's file name, so it is checked before the walk and before anything
    // is written.
    if (!IsPlainKillChainId(id)) throw std::runtime_error("the threat id is not a plain file name");
    const KillChainDocument document(storage_, kind, description, bounds_);
    const std::size_t kept = WriteKillChainArchive(
        folders_, id, document.nodes(), [&](std::size_t keep) { return document.Text(keep); });
    VELTA_KILL_CHAIN_LOG(400) << "Kill chain built: id = " << id
                              << ", kind = " << ChainKindName(kind) << ", nodes = " << kept
                              << " of " << document.nodes();
    // Comes after the write has returned, so a listener is not told of an archive that failed; an
    // empty function means nobody is listening.
    if (announce_) announce_(id);
  } catch (const std::exception& e) {
    // The id may be the very one refused above, so it goes through `GraphText`, which replaces
    // invalid UTF-8 and limits it to 64 bytes.
    throw std::runtime_error("kill chain build failed, id = " + GraphText(id, 64) + ": " +
                             e.what());
  }
  const std::uint64_t now = platform::CurrentClock()->NowFileTime();
  // Widened before multiplying: 168 hours is 6,048,000,000,000 ticks, far beyond 32 bits.
  const std::uint64_t age = static_cast<std::uint64_t>(expiry_hours_) * kTicksPerHour;
  // An expiry of 0 turns pruning off, and `now > age` keeps the unsigned subtraction from wrapping
  // to a huge cutoff.
  if (expiry_hours_ != 0 && now > age) PruneKillChainArchives(folders_.detects, now - age, id);
}

}  // namespace VELTA::kill_chain
