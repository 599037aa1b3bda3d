/*
 * Builds the graph of one detection from the event store: the threat, the detected object, and the
 * processes around it with what they did. WalkKillChain runs one Walk, whose Run picks the way in
 * by the kind of chain; from each known process WalkProcess climbs to the ancestors, then goes
 * down through the children breadth first and lets Effects add files, registry values,
 * connections, URLs and injections. Every list read from the store passes through Take, which
 * applies the time window and the record bound, while Room watches the node bound. What a bound
 * cuts off is noted in cuts_. The records are owned by processes_, and the walk's pointers lead
 * into it.
 */
#include "velta/kill_chain/builder/chain_walk.h"

#include <cpprest/json.h>

#include <cstdio>
#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "velta/kill_chain/build_requests.h"
#include "velta/kill_chain/builder/data_source.h"
#include "velta/kill_chain/builder/kill_chain_builder.h"
#include "velta/kill_chain/event_database.h"

namespace VELTA::kill_chain {

namespace {

using web::json::value;

// Sixteen digits with leading zeros and the final null fill the buffer exactly; 255 gives
// "00000000000000ff".
std::string Hex(std::uint64_t number) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(number));
  return text;
}

// The prefix keeps kinds apart in the one id space of the graph. Nodes and edges meet by this
// text, so each place that names a process must build it here.
std::string ProcessId(std::uint64_t upid) {
  return "process:" + Hex(upid);
}

// The unique id goes before the name, so a file met under two names is one node, and a file
// created by one process and run as the image of another joins the two.
std::string FileId(const std::string& unique_id, const std::string& name) {
  return unique_id.empty() ? "file:" + name : "file:" + unique_id;
}

// The last part of a Windows path.
std::string_view BaseName(std::string_view path) {
  const std::size_t at = path.find_last_of('\\');
  return at == std::string_view::npos ? path : path.substr(at + 1);
}

// A node's metadata, its members gathered first and made one JSON object at
// the end (the object keeps its members sorted by name, as it would have
// kept them inserted one by one).
class Metadata {
 public:
  // The largest set here, that of a process, has 14 members, so the vector does not grow.
  Metadata() { fields_.reserve(16); }
  void Add(const char* name, value member) { fields_.emplace_back(name, std::move(member)); }
  // Moves the members out, so an object is taken once.
  value Take() { return value::object(std::move(fields_)); }

 private:
  std::vector<std::pair<utility::string_t, value>> fields_;
};

value FileMetadata(const FileRecord& f) {
  Metadata m;
  m.Add("name", GraphString(f.name));
  m.Add("time", GraphNumber(f.timestamp));
  m.Add("md5", GraphString(f.md5));
  m.Add("sha256", GraphString(f.sha256));
  m.Add("size", GraphNumber(f.size));
  m.Add("attributes", GraphNumber(f.attributes));
  m.Add("owner", GraphString(f.owner));
  m.Add("vendor", GraphString(f.vendor_name));
  m.Add("trust_status", GraphNumber(f.trust_status));
  return m.Take();
}

value ProcessMetadata(const ProcessRecord& p) {
  Metadata m;
  m.Add("upid", GraphNumber(p.upid));
  m.Add("pid", GraphNumber(p.pid));
  m.Add("parent_upid", GraphNumber(p.parent_upid));
  m.Add("time", GraphNumber(p.timestamp));
  m.Add("start_time", GraphNumber(p.start_time));
  m.Add("command_line", GraphString(p.command_line));
  m.Add("user", GraphString(p.user));
  m.Add("session_id", GraphNumber(p.terminal_session_id));
  m.Add("integrity_level", GraphNumber(p.integrity_level));
  m.Add("critical", value::boolean(p.is_critical));
  m.Add("image", GraphString(p.image_name));
  m.Add("md5", GraphString(p.md5));
  m.Add("sha256", GraphString(p.sha256));
  // Tells this node from one made by AddMissingProcess, which says false.
  m.Add("in_store", value::boolean(true));
  return m.Take();
}

std::string ProcessLabel(const ProcessRecord& p) {
  std::string name(BaseName(p.image_name));
  // The name is empty without an image, and also for a path that ends in a backslash.
  if (name.empty()) name = "process";
  // Pid 42 with the image "C:\Windows\cmd.exe" gives "cmd.exe (pid 42)".
  return name + " (pid " + std::to_string(p.pid) + ")";
}

// Serves one detection and one Run. The source, the description and the bounds are held by
// reference and must outlive it.
class Walk {
 public:
  Walk(KillChainDataSource& source, const DetectDescription& description,
       const KillChainBounds& bounds)
      : source_(source), description_(description), bounds_(bounds) {}

  // The threat goes in first and at depth 0, so a later size cut, which drops the deepest nodes
  // first, loses it last.
  void Run(ChainKind kind) {
    const std::string threat = "threat:" + description_.threat_id;
    Metadata threat_meta;
    threat_meta.Add("verdict", GraphString(description_.verdict_name));
    value actions = value::array();
    for (std::size_t i = 0; i < description_.actions.size(); ++i)
      actions[i] = GraphNumber(description_.actions[i]);
    threat_meta.Add("actions", std::move(actions));
    threat_meta.Add("status", GraphNumber(description_.threat_status));
    graph_.AddNode(threat, description_.verdict_name.empty() ? "threat" : description_.verdict_name,
                   "threat", 0, threat_meta.Take());
    switch (kind) {
      case ChainKind::process: {
        // A request without a process looks up 0; if the store has no such process, a node marked
        // as not in the store takes its place, so the threat still has something to point to.
        const std::uint64_t upid = description_.unique_pid.value_or(0);
        const ProcessRecord* process = Process(upid);
        const std::string id = process ? AddProcess(*process, 0) : AddMissingProcess(upid, 0);
        graph_.AddEdge(threat, id, "detected", "detected");
        // A process missing from the store has no record to give a parent or an image, so the
        // chain ends at its node.
        if (process) WalkProcess(*process, 0);
        break;
      }
      case ChainKind::file:
      // Both kinds start from the object's name and differ in the type the node may get; either
      // may also name a process.
      case ChainKind::url: {
        const std::string id = AddDetectedFile(kind, threat);
        if (description_.unique_pid) ObjectProcess(*description_.unique_pid, id, "downloaded");
        break;
      }
      case ChainKind::email: {
        const std::string id = AddObject("email:" + description_.object_name, "email");
        graph_.AddEdge(threat, id, "detected", "detected");
        if (description_.unique_pid) ObjectProcess(*description_.unique_pid, id, "received");
        break;
      }
      case ChainKind::memory: {
        // The store is not asked here: the chain is the threat, the object and the edge between
        // them.
        const std::string id = AddObject("memory:" + description_.object_name, "memory");
        graph_.AddEdge(threat, id, "detected", "detected");
        break;
      }
    }
  }

  ChainGraph& graph() { return graph_; }
  const std::set<std::string>& cuts() const { return cuts_; }

 private:
  // Asked before a node is added, and good for one node only. The threat and the detected object
  // go in without asking, so they are present however small the bound is.
  bool Room() {
    if (graph_.size() < bounds_.max_nodes) return true;
    cuts_.insert("node bound");
    return false;
  }

  bool InWindow(std::uint64_t time) const {
    const std::uint64_t detect = description_.detect_time;
    if (detect == 0) return true;
    // Both ends belong to the window: with detection at 1000, 300 before and 50 after, times 700
    // to 1050 pass. The first margin is added to the time rather than taken from the detection,
    // since an unsigned difference would wrap for a detection earlier than the margin.
    return time + bounds_.window_before >= detect && time <= detect + bounds_.window_after;
  }

  // The records of one list inside the window, at most max_records of them.
  template <class Record>
  std::vector<Record> Take(std::vector<Record> records) {
    std::vector<Record> taken;
    for (auto& record : records) {
      if (!InWindow(record.timestamp)) continue;
      // Tested when a further record inside the window turns up, so a list that fills the bound
      // exactly is not reported as cut. Records outside the window neither count nor leave a note.
      if (taken.size() == bounds_.max_records) {
        cuts_.insert("record bound");
        break;
      }
      taken.push_back(std::move(record));
    }
    return taken;
  }

  std::string AddObject(const std::string& id, const std::string& type) {
    Metadata meta;
    meta.Add("name", GraphString(description_.object_name));
    meta.Add("md5", GraphString(description_.md5.value_or("")));
    meta.Add("sha256", GraphString(description_.sha256.value_or("")));
    graph_.AddNode(id, description_.object_name, type, 0, meta.Take());
    return id;
  }

  // Returns the id even when there was no room for the node. Callers may pass it on unchecked,
  // because AddEdge drops an edge whose end is unknown.
  std::string AddProcess(const ProcessRecord& p, std::uint32_t depth) {
    const std::string id = ProcessId(p.upid);
    if (!graph_.Has(id) && Room()) {
      graph_.AddNode(id, ProcessLabel(p), "process", depth, ProcessMetadata(p));
      // Asks again, since the process may have taken the last place; it then stays without its
      // image.
      if (!p.image_name.empty() && Room()) {
        const std::string image = FileId(p.unique_id, p.image_name);
        Metadata meta;
        meta.Add("name", GraphString(p.image_name));
        meta.Add("md5", GraphString(p.md5));
        meta.Add("sha256", GraphString(p.sha256));
        meta.Add("size", GraphNumber(p.size));
        meta.Add("vendor", GraphString(p.vendor_name));
        meta.Add("trust_status", GraphNumber(p.trust_status));
        graph_.AddNode(image, p.image_name, "file", depth + 1, meta.Take());
        graph_.AddEdge(id, image, "image", "image");
      }
    }
    return id;
  }

  // A process the store does not know: its id alone.
  std::string AddMissingProcess(std::uint64_t upid, std::uint32_t depth) {
    const std::string id = ProcessId(upid);
    if (!graph_.Has(id) && Room()) {
      Metadata meta;
      meta.Add("upid", GraphNumber(upid));
      meta.Add("in_store", value::boolean(false));
      // At depth 0 this is the detected process itself, and the detection's object name says more
      // than the number.
      const std::string label = depth == 0 && !description_.object_name.empty()
                                    ? description_.object_name
                                    : "process " + Hex(upid);
      graph_.AddNode(id, label, "process", depth, meta.Take());
    }
    return id;
  }

  // The stored process of the upid, looked up once per walk: a process met
  // again (the parent of two, the creator of several files, the target of
  // several injections) comes from what the first look-up found. Null when
  // the store holds none.
  const ProcessRecord* Process(std::uint64_t upid) {
    // A failed look-up is kept too, as an empty optional, so a process the store lacks is not
    // asked for again.
    auto known = processes_.find(upid);
    if (known == processes_.end()) known = processes_.emplace(upid, source_.GetProcess(upid)).first;
    return known->second ? &*known->second : nullptr;
  }

  // A process found in a list (a child): kept as if looked up.
  const ProcessRecord& Keep(ProcessRecord&& process) {
    std::optional<ProcessRecord>& kept = processes_[process.upid];
    // A record already held stays as it is, because the queue or a caller may hold a pointer to
    // it. An empty entry from a failed look-up is filled.
    if (!kept) kept = std::move(process);
    return *kept;
  }

  // With `found` the caller learns whether there is a record to walk on from. Effects leaves it
  // out, so the other side of an injection becomes a node without a chain of its own.
  std::string AddKnownOrMissing(std::uint64_t upid, std::uint32_t depth,
                                const ProcessRecord** found = nullptr) {
    const ProcessRecord* process = Process(upid);
    const std::string id = process ? AddProcess(*process, depth) : AddMissingProcess(upid, depth);
    if (found) *found = process;
    return id;
  }

  // The detected file (or downloaded object) with who made it: its creators,
  // renamers and the downloads of the same content.
  std::string AddDetectedFile(ChainKind kind, const std::string& threat) {
    const std::string& name = description_.object_name;
    std::vector<FileRecord> changes = Take(source_.GetFileChangesByName(name));
    // Several changes may carry different unique ids; the last one taken, in the source's order,
    // names the node. Without a change in the window, or with an empty id, the name does.
    const std::string id =
        changes.empty() ? FileId("", name) : FileId(changes.back().unique_id, name);
    // A URL detection whose name does not begin with "http" is shown as a file. The id has the
    // "file:" prefix in either case, so a URL node that AddUrl makes for the same address is a
    // separate one.
    const bool url = kind == ChainKind::url && name.rfind("http", 0) == 0;
    // Goes in before any process is walked: if a process later meets the same file, as its image
    // or among its changes, the node at depth 0 is already there and stays.
    AddObject(id, url ? "url" : "file");
    graph_.AddEdge(threat, id, "detected", "detected");
    for (const FileRecord& change : changes) {
      const ProcessRecord* creator = nullptr;
      const std::string process = AddKnownOrMissing(change.upid, 1, &creator);
      graph_.AddEdge(process, id, "created", "created");
      // One process may have made several of the changes; walked_ lets the repeated calls return
      // at once.
      if (creator) WalkProcess(*creator, 1);
    }
    for (const RenameRecord& rename : Take(source_.GetFileRenamesByName(name))) {
      const ProcessRecord* renamer = nullptr;
      const std::string process = AddKnownOrMissing(rename.upid, 1, &renamer);
      graph_.AddEdge(process, id, "renamed", rename.ex_name);
      if (renamer) WalkProcess(*renamer, 1);
    }
    // Finds downloads by content, so the name the file was saved under does not matter. An empty
    // hash identifies nothing and is skipped.
    if (description_.md5 && !description_.md5->empty()) {
      for (const ResponseRecord& download :
           Take(source_.GetHttpDownloadsByMd5(*description_.md5))) {
        const std::string source = AddUrl(download.request, 1);
        graph_.AddEdge(source, id, "downloaded", download.content_type);
        const ProcessRecord* client = nullptr;
        // The client stands one step behind the URL, at depth 2, since the path runs from process
        // to URL to file; a size cut drops it before the URL.
        const std::string process = AddKnownOrMissing(download.upid, 2, &client);
        graph_.AddEdge(process, source, "requested", download.request.method);
        if (client) WalkProcess(*client, 2);
      }
    }
    return id;
  }

  // The process an email or URL detection names, and its chain.
  void ObjectProcess(std::uint64_t upid, const std::string& object, const std::string& relation) {
    const ProcessRecord* process = nullptr;
    const std::string id = AddKnownOrMissing(upid, 1, &process);
    graph_.AddEdge(id, object, relation, relation);
    if (process) WalkProcess(*process, 1);
  }

  // The address alone makes the id, so a second request to it with another method or referrer adds
  // no node, and the details of the first remain.
  std::string AddUrl(const RequestPart& request, std::uint32_t depth) {
    const std::string id = "url:" + request.url;
    if (!graph_.Has(id) && Room()) {
      Metadata meta;
      meta.Add("url", GraphString(request.url));
      meta.Add("method", GraphString(request.method));
      meta.Add("referrer", GraphString(request.referrer));
      meta.Add("user_agent", GraphString(request.user_agent));
      meta.Add("remote", GraphString(request.remote_endpoint));
      graph_.AddNode(id, request.url, "url", depth, meta.Take());
    }
    return id;
  }

  // The parent chain above the process, then the process and its
  // descendants with what each of them did.
  void WalkProcess(const ProcessRecord& start, std::uint32_t depth) {
    // A process is expanded once per walk, whichever way it is reached; this also ends loops among
    // the records.
    if (!walked_.insert(start.upid).second) return;
    Ancestors(start, depth);
    std::deque<std::pair<const ProcessRecord*, std::uint32_t>> queue;
    queue.emplace_back(&start, depth);
    // Breadth first, so that when the nodes run out the processes nearest to the start have been
    // handled. Room is asked while work is still queued, so a finished walk notes no cut.
    while (!queue.empty() && Room()) {
      const auto [process, level] = queue.front();
      queue.pop_front();
      const std::string id = ProcessId(process->upid);
      Effects(*process, level);
      std::vector<ProcessRecord> children = Take(source_.GetChildProcesses(process->upid));
      if (children.empty()) continue;
      // Depth counts from the start of this walk, not from the detected object: with a start at 2
      // and a bound of 3, processes at level 5 still show their effects, but their children are
      // left out. The children are read first, so the cut is noted where there are some.
      if (level - depth >= bounds_.max_depth) {
        cuts_.insert("depth bound");
        continue;
      }
      for (ProcessRecord& child : children) {
        // Asked before the child is marked as walked, so no child is marked and then left out for
        // want of room.
        if (!Room()) break;
        if (!walked_.insert(child.upid).second) continue;
        const ProcessRecord& kept = Keep(std::move(child));
        // AddProcess runs as an argument, so the child's node exists by the time AddEdge looks for
        // it.
        graph_.AddEdge(id, AddProcess(kept, level + 1), "parent", "started");
        queue.emplace_back(&kept, level + 1);
      }
    }
  }

  // Climbs one parent at a time, each a step deeper than the last. It ends at a process without a
  // parent or named as its own, at one the store lacks, at a bound, or where the chain meets a
  // process already in the graph.
  void Ancestors(const ProcessRecord& start, std::uint32_t depth) {
    const ProcessRecord* child = &start;
    for (std::uint32_t up = 1;; ++up) {
      const std::uint64_t parent_upid = child->parent_upid;
      if (parent_upid == 0 || parent_upid == child->upid) return;
      // Reached when a further parent is named: with a bound of 3, a fourth ancestor notes the cut
      // and is not looked up.
      if (up > bounds_.max_ancestors) {
        cuts_.insert("depth bound");
        return;
      }
      if (!Room()) return;
      const ProcessRecord* parent = Process(parent_upid);
      if (!parent) return;
      // Must be read before AddProcess, which would make it true each time. A parent already
      // present still gets its edge, which joins the two chains, and then the climb stops; parents
      // that form a ring end here too.
      const bool seen = graph_.Has(ProcessId(parent_upid));
      graph_.AddEdge(AddProcess(*parent, depth + up), ProcessId(child->upid), "parent", "started");
      if (seen) return;
      // An ancestor counts as walked, so its effects and its other children stay out, even if it
      // is reached again later.
      walked_.insert(parent_upid);
      child = parent;
    }
  }

  // Leaves altogether once the nodes run out, so the order of the lists is their priority: files
  // first, injections last.
  void Effects(const ProcessRecord& p, std::uint32_t depth) {
    const std::string id = ProcessId(p.upid);
    const std::uint32_t next = depth + 1;
    for (const FileRecord& f : Take(source_.GetFileChanges(p.upid))) {
      if (!Room()) return;
      const std::string file = FileId(f.unique_id, f.name);
      // A file met again keeps its first node: its metadata is not made twice.
      if (!graph_.Has(file)) graph_.AddNode(file, f.name, "file", next, FileMetadata(f));
      graph_.AddEdge(id, file, "created", "created");
    }
    RegistryChanges registry = source_.GetRegistryChanges(p.upid);
    // One loop serves both lists, and the relation tells them apart. A value first created and
    // then modified is one node with two edges, and keeps the details of the created record.
    for (auto [list, relation] :
         {std::pair{&registry.created, "created"}, std::pair{&registry.modified, "wrote"}}) {
      for (const RegistryRecord& r : Take(std::move(*list))) {
        if (!Room()) return;
        const std::string key = r.key + "\\" + r.value;
        Metadata meta;
        meta.Add("key", GraphString(r.key));
        meta.Add("value", GraphString(r.value));
        meta.Add("data", GraphString(r.data));
        meta.Add("data_type", GraphNumber(r.data_type));
        meta.Add("time", GraphNumber(r.timestamp));
        graph_.AddNode("registry:" + key, key, "registry", next, meta.Take());
        graph_.AddEdge(id, "registry:" + key, relation, relation);
      }
    }
    for (const ConnectionRecord& c : Take(source_.GetNetworkConnections(p.upid))) {
      if (!Room()) return;
      // Both endpoints make the id, so repeated records of the same pair fall together on the
      // first.
      const std::string connection = "connection:" + c.local_endpoint + ">" + c.remote_endpoint;
      Metadata meta;
      meta.Add("local", GraphString(c.local_endpoint));
      meta.Add("remote", GraphString(c.remote_endpoint));
      meta.Add("direction", GraphNumber(c.direction));
      meta.Add("time", GraphNumber(c.timestamp));
      graph_.AddNode(connection, c.remote_endpoint, "connection", next, meta.Take());
      graph_.AddEdge(id, connection, "connected", "connected");
    }
    HttpExchanges http = source_.GetHttpExchanges(p.upid);
    for (const RequestRecord& r : Take(std::move(http.requests))) {
      if (!Room()) return;
      graph_.AddEdge(id, AddUrl(r.request, next), "requested", r.request.method);
    }
    for (const ResponseRecord& r : Take(std::move(http.responses))) {
      if (!Room()) return;
      // Without an address, such responses would all share the id "url:".
      if (r.request.url.empty()) continue;
      // The edge runs from the URL to the process, against the direction of a request.
      graph_.AddEdge(AddUrl(r.request, next), id, "downloaded", r.content_type);
    }
    for (const InjectionRecord& j : Take(source_.GetInjections(p.upid))) {
      if (!Room()) return;
      graph_.AddEdge(id, AddKnownOrMissing(j.subject_upid, next), "injected", "injected");
    }
    // The same kind of record seen from the other side: here the process is the target, and the
    // edge still runs from the injector.
    for (const InjectionRecord& j : Take(source_.GetInjectionsBySubject(p.upid))) {
      if (!Room()) return;
      graph_.AddEdge(AddKnownOrMissing(j.upid, next), id, "injected", "injected");
    }
  }

  KillChainDataSource& source_;
  const DetectDescription& description_;
  const KillChainBounds& bounds_;
  ChainGraph graph_;
  // A set, so each bound is named once however often it is met. Ancestors and descendants share
  // the text "depth bound".
  std::set<std::string> cuts_;
  std::set<std::uint64_t> walked_;
  // Node-based: the records stay where they are while the map grows.
  std::unordered_map<std::uint64_t, std::optional<ProcessRecord>> processes_;
};

}  // namespace

ChainWalk WalkKillChain(KillChainDataSource& source, ChainKind kind,
                        const DetectDescription& description, const KillChainBounds& bounds) {
  // Made outside the block, so the graph outlives the snapshot, which is let go when the walk
  // ends, even by an exception.
  Walk walk(source, description, bounds);
  {
    // The walk reads one snapshot of the store; the graph is made from it.
    const std::unique_ptr<EventSnapshot> snapshot = source.Snapshot();
    walk.Run(kind);
  }
  return ChainWalk{std::move(walk.graph()), walk.cuts()};
}

}  // namespace VELTA::kill_chain
