#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/host_root.h"
#include "platform/base/host_state.h"
#include "platform/base/os_identity.h"
#include "platform/base/process_info.h"
#include "platform/base/text.h"
#include "platform/etw/sqlite_statement.h"
#include "platform/net/proc_net.h"
#include "platform/wfp/fwpm.h"
#include "platform/wfp/wfp_internal.h"

namespace platform::wfp {

const GUID FWPM_LAYER_ALE_AUTH_LISTEN_V4 = {
    0x88bb5dad, 0x76d7, 0x4227, {0x9c, 0x71, 0xdf, 0x0a, 0x3e, 0xd7, 0xbe, 0x7e}};
const GUID FWPM_LAYER_ALE_AUTH_LISTEN_V6 = {
    0x7ac9de24, 0x17dd, 0x4814, {0xb4, 0xbd, 0xa9, 0xfb, 0xc9, 0x5a, 0x32, 0x1b}};
const GUID FWPM_LAYER_ALE_AUTH_CONNECT_V4 = {
    0xc38d57d1, 0x05a7, 0x4c33, {0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82}};
const GUID FWPM_LAYER_ALE_AUTH_CONNECT_V6 = {
    0x4a72393b, 0x319f, 0x44bc, {0x84, 0xc3, 0xba, 0x54, 0xdc, 0xb3, 0xb6, 0xb4}};
const GUID FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4 = {
    0xe1cd9fe7, 0xf4b5, 0x4273, {0x96, 0xc0, 0x59, 0x2e, 0x48, 0x7b, 0x86, 0x50}};
const GUID FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6 = {
    0xa3b42c97, 0x9f04, 0x4672, {0xb8, 0x7e, 0xce, 0xe9, 0xc4, 0x83, 0x25, 0x7f}};
const GUID FWPM_LAYER_ALE_FLOW_ESTABLISHED_V4 = {
    0xaf80470a, 0x5596, 0x4c13, {0x99, 0x92, 0x53, 0x9e, 0x6f, 0xe5, 0x79, 0x67}};
const GUID FWPM_LAYER_ALE_FLOW_ESTABLISHED_V6 = {
    0x7021d2b3, 0xdfa4, 0x406e, {0xaf, 0xeb, 0x6a, 0xfa, 0xf7, 0xe7, 0x0e, 0xfd}};
const GUID FWPM_LAYER_STREAM_V4 = {
    0x3b89653c, 0xc170, 0x49e4, {0xb1, 0xcd, 0xe0, 0xee, 0xee, 0xe1, 0x9a, 0x3e}};
const GUID FWPM_LAYER_STREAM_V6 = {
    0x47c9137a, 0x7ec4, 0x46b3, {0xb6, 0xe4, 0x48, 0xe9, 0x26, 0xb1, 0xed, 0xa4}};
const GUID FWPM_LAYER_DATAGRAM_DATA_V4 = {
    0x3d08bf4e, 0x45f6, 0x4930, {0xa9, 0x22, 0x41, 0x70, 0x98, 0xe2, 0x00, 0x27}};
const GUID FWPM_LAYER_DATAGRAM_DATA_V6 = {
    0xfa45fe2f, 0x3cba, 0x4427, {0x87, 0xfc, 0x57, 0xb9, 0xa4, 0xb1, 0x0d, 0x00}};
const GUID FWPM_CONDITION_ALE_APP_ID = {
    0xd78e1e87, 0x8644, 0x4ea5, {0x94, 0x37, 0xd8, 0x09, 0xec, 0xef, 0xc9, 0x71}};
const GUID FWPM_CONDITION_IP_PROTOCOL = {
    0x3971ef2b, 0x623e, 0x4f9a, {0x8c, 0xb1, 0x6e, 0x79, 0xb8, 0x06, 0xb9, 0xa7}};
const GUID FWPM_CONDITION_IP_LOCAL_PORT = {
    0x0c1ba1af, 0x5765, 0x453f, {0xaf, 0x22, 0xa8, 0xf7, 0x91, 0xac, 0x77, 0x5b}};
const GUID FWPM_CONDITION_IP_REMOTE_PORT = {
    0xc35a604d, 0xd22b, 0x4e1a, {0x91, 0xb4, 0x68, 0xf6, 0x74, 0xee, 0x67, 0x4b}};
const GUID FWPM_CONDITION_DIRECTION = {
    0x8784c146, 0xca97, 0x44d6, {0x9f, 0xd1, 0x19, 0xfb, 0x18, 0x40, 0xcb, 0xf7}};

const GUID FWPM_CONDITION_FLAGS = {
    0x632ce23b, 0x5167, 0x435c, {0x86, 0xd7, 0xe9, 0x03, 0x68, 0x4a, 0xa8, 0x0c}};
const GUID FWPM_CONDITION_IP_LOCAL_ADDRESS = {
    0xd9ee00de, 0xc1ef, 0x4617, {0xbf, 0xe3, 0xff, 0xd8, 0xf5, 0xa0, 0x89, 0x57}};
const GUID FWPM_CONDITION_IP_REMOTE_ADDRESS = {
    0xb235ae9a, 0x1d64, 0x49b8, {0xa4, 0x4c, 0x5f, 0xf3, 0xd9, 0x09, 0x50, 0x45}};

namespace {

using etw::Stmt;

// The condition fields each layer offers, of those the engine checks, with
// the value type each takes (ports also as FWP_RANGE_TYPE of FWP_UINT16).
struct FieldSpec {
  const GUID* field;
  FWP_DATA_TYPE type;
  bool flags = false;
};

struct LayerSpec {
  const GUID* layer;
  std::vector<FieldSpec> fields;
};

const std::vector<LayerSpec>& Layers() {
  static const FieldSpec app{&FWPM_CONDITION_ALE_APP_ID, FWP_BYTE_BLOB_TYPE};
  static const FieldSpec protocol{&FWPM_CONDITION_IP_PROTOCOL, FWP_UINT8};
  static const FieldSpec local{&FWPM_CONDITION_IP_LOCAL_PORT, FWP_UINT16};
  static const FieldSpec remote{&FWPM_CONDITION_IP_REMOTE_PORT, FWP_UINT16};
  static const FieldSpec direction{&FWPM_CONDITION_DIRECTION, FWP_UINT32};
  // FWP_UINT32 matched with the FWP_MATCH_FLAGS_* types.
  static const FieldSpec flags{&FWPM_CONDITION_FLAGS, FWP_UINT32, true};
  static const FieldSpec local4{&FWPM_CONDITION_IP_LOCAL_ADDRESS, FWP_V4_ADDR_MASK};
  static const FieldSpec remote4{&FWPM_CONDITION_IP_REMOTE_ADDRESS, FWP_V4_ADDR_MASK};
  static const FieldSpec local6{&FWPM_CONDITION_IP_LOCAL_ADDRESS, FWP_V6_ADDR_MASK};
  static const FieldSpec remote6{&FWPM_CONDITION_IP_REMOTE_ADDRESS, FWP_V6_ADDR_MASK};
  static const std::vector<LayerSpec> layers = {
      {&FWPM_LAYER_ALE_AUTH_LISTEN_V4, {app, local}},
      {&FWPM_LAYER_ALE_AUTH_LISTEN_V6, {app, local}},
      {&FWPM_LAYER_ALE_AUTH_CONNECT_V4, {app, protocol, local, remote, local4, remote4, flags}},
      {&FWPM_LAYER_ALE_AUTH_CONNECT_V6, {app, protocol, local, remote, local6, remote6, flags}},
      {&FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4, {app, protocol, local, remote, local4, remote4, flags}},
      {&FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6, {app, protocol, local, remote, local6, remote6, flags}},
      {&FWPM_LAYER_ALE_FLOW_ESTABLISHED_V4, {app, protocol, local, remote, direction}},
      {&FWPM_LAYER_ALE_FLOW_ESTABLISHED_V6, {app, protocol, local, remote, direction}},
      {&FWPM_LAYER_STREAM_V4, {local, remote, direction}},
      {&FWPM_LAYER_STREAM_V6, {local, remote, direction}},
      {&FWPM_LAYER_DATAGRAM_DATA_V4, {protocol, local, remote, direction}},
      {&FWPM_LAYER_DATAGRAM_DATA_V6, {protocol, local, remote, direction}},
  };
  return layers;
}

const LayerSpec* FindLayer(const GUID& layer) {
  for (const LayerSpec& spec : Layers()) {
    if (*spec.layer == layer) return &spec;
  }
  return nullptr;
}

std::string Text(const wchar_t* text) {
  return text ? WideToUtf8(text) : std::string();
}

std::vector<UINT8> BlobBytes(const FWP_BYTE_BLOB& blob) {
  if (blob.data == nullptr || blob.size == 0) return {};
  return std::vector<UINT8>(blob.data, blob.data + blob.size);
}

// Conditions are stored as one blob: per condition the field (16 bytes) and
// four little-endian words (match, type, value, high), a word with the blob's
// length and the blob.
void PutWord(std::vector<UINT8>& out, UINT32 v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<UINT8>(v >> (8 * i)));
}

std::vector<UINT8> EncodeConditions(const std::vector<WfpCondition>& conditions) {
  std::vector<UINT8> out;
  for (const WfpCondition& c : conditions) {
    auto field = GuidToBytes(c.field);
    out.insert(out.end(), field.begin(), field.end());
    PutWord(out, c.match);
    PutWord(out, c.type);
    PutWord(out, c.value);
    PutWord(out, c.high);
    PutWord(out, static_cast<UINT32>(c.blob.size()));
    out.insert(out.end(), c.blob.begin(), c.blob.end());
  }
  return out;
}

bool DecodeConditions(const std::vector<UINT8>& in, std::vector<WfpCondition>* conditions) {
  std::size_t at = 0;
  auto word = [&](UINT32* v) {
    if (in.size() - at < 4) return false;
    *v = static_cast<UINT32>(in[at]) | static_cast<UINT32>(in[at + 1]) << 8 |
         static_cast<UINT32>(in[at + 2]) << 16 | static_cast<UINT32>(in[at + 3]) << 24;
    at += 4;
    return true;
  };
  while (at < in.size()) {
    if (in.size() - at < 16) return false;
    WfpCondition c;
    c.field = GuidFromBytes(in.data() + at);
    at += 16;
    UINT32 size = 0;
    if (!word(&c.match) || !word(&c.type) || !word(&c.value) || !word(&c.high) || !word(&size))
      return false;
    if (in.size() - at < size) return false;
    c.blob.assign(in.begin() + static_cast<std::ptrdiff_t>(at),
                  in.begin() + static_cast<std::ptrdiff_t>(at + size));
    at += size;
    conditions->push_back(std::move(c));
  }
  return true;
}

struct Engine {
  std::int64_t session = 0;  // row of the sessions table; 0 for none
  bool dynamic = false;
  bool in_transaction = false;
  std::vector<WfpObject> pending;
  std::vector<GUID> pending_deletes;  // filter keys
};

struct FilterEnumeration {
  HANDLE engine = nullptr;
  std::vector<WfpObject> filters;
  std::size_t next = 0;
};

// One array handed out by FwpmFilterEnum0, with everything its entries point to.
struct FilterArray {
  std::vector<FWPM_FILTER0*> entries;
  std::vector<std::unique_ptr<FWPM_FILTER0>> filters;
  std::vector<std::unique_ptr<GUID>> providers;
  std::vector<std::wstring> texts;  // reserved up front: entries point into them
  std::vector<std::vector<FWPM_FILTER_CONDITION0>> conditions;
  std::vector<std::unique_ptr<FWP_BYTE_BLOB>> blobs;
  std::vector<std::vector<UINT8>> bytes;
  std::vector<std::unique_ptr<FWP_RANGE0>> ranges;
  std::vector<std::unique_ptr<FWP_V4_ADDR_AND_MASK>> v4;
  std::vector<std::unique_ptr<FWP_V6_ADDR_AND_MASK>> v6;
};

struct State {
  std::mutex mutex;
  std::map<HANDLE, std::shared_ptr<Engine>> engines;
  std::map<HANDLE, FilterEnumeration> enumerations;
  std::map<void*, std::unique_ptr<FilterArray>> arrays;
  std::uintptr_t next_handle = 0x5000;
  std::map<std::string, DWORD> failures;  // test control: function -> code
};

State& Engines() {
  static State* state = new State;
  return *state;
}

DWORD TakeStoredFailure(const char* function);

// Test control: a queued failure of the named call, taken once; one queued
// for this process first, then one queued under the host root for whichever
// process makes the call next.
DWORD TakeFailure(const char* function) {
  {
    State& state = Engines();
    std::lock_guard lock(state.mutex);
    auto it = state.failures.find(function);
    if (it != state.failures.end()) {
      DWORD code = it->second;
      state.failures.erase(it);
      return code;
    }
  }
  return TakeStoredFailure(function);
}

std::shared_ptr<Engine> FindEngine(HANDLE handle) {
  State& state = Engines();
  std::lock_guard lock(state.mutex);
  auto it = state.engines.find(handle);
  return it == state.engines.end() ? nullptr : it->second;
}

enum class Open { kCreate, kExisting };

class Database {
 public:
  // kExisting opens only a table some engine made: a process that merely
  // connects somewhere leaves no table behind.
  explicit Database(Open open = Open::kCreate) {
    const std::filesystem::path folder = HostRoot() / "wfp";
    const std::filesystem::path file = folder / "wfp.db";
    if (open == Open::kExisting) {
      std::error_code error;
      if (!std::filesystem::exists(file, error)) return;
    }
    if (!CreateStateFolder(folder, kOwnerOnlyFolderMode)) return;
    if (!EnsureDatabaseFileMode(file, kOwnerOnlyFileMode)) return;
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
      Close();
      return;
    }
    sqlite3_busy_timeout(db_, 5000);
    const char* schema =
        "PRAGMA journal_mode=WAL;"
        "CREATE TABLE IF NOT EXISTS sessions(id INTEGER PRIMARY KEY, pid INTEGER, start INTEGER,"
        " dynamic INTEGER, name TEXT);"
        "CREATE TABLE IF NOT EXISTS objects(id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT,"
        " key BLOB, session INTEGER, name TEXT, description TEXT, flags INTEGER, provider BLOB,"
        " layer BLOB, sublayer BLOB, weight_type INTEGER, weight INTEGER, action INTEGER,"
        " callout BLOB, context BLOB, conditions BLOB, data BLOB, service TEXT,"
        " UNIQUE(kind, key));"
        "CREATE TABLE IF NOT EXISTS remote_standing(network TEXT PRIMARY KEY);"
        "CREATE TABLE IF NOT EXISTS failures(function TEXT PRIMARY KEY, code INTEGER);";
    if (sqlite3_exec(db_, schema, nullptr, nullptr, nullptr) != SQLITE_OK) Close();
  }
  ~Database() { Close(); }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  sqlite3* get() const { return db_; }
  bool Exec(const char* sql) {
    return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  }

 private:
  void Close() {
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
  }
  sqlite3* db_ = nullptr;
};

DWORD TakeStoredFailure(const char* function) {
  Database db(Open::kExisting);
  if (!db.get()) return ERROR_SUCCESS;
  DWORD code = ERROR_SUCCESS;
  if (!db.Exec("BEGIN IMMEDIATE")) return ERROR_SUCCESS;
  {
    Stmt select(db.get(), "SELECT code FROM failures WHERE function = ?");
    select.Text(1, function);
    if (select.Row()) code = static_cast<DWORD>(select.ColInt(0));
  }
  if (code != ERROR_SUCCESS)
    Stmt(db.get(), "DELETE FROM failures WHERE function = ?").Text(1, function).Run();
  db.Exec("COMMIT");
  return code;
}

std::uint64_t StartOf(DWORD pid) {
  return net::ProcessStartFileTime(pid);
}

// Removes the sessions (and their objects) whose process is gone.
void PurgeDeadSessions(Database& db) {
  std::vector<std::int64_t> dead;
  {
    Stmt select(db.get(), "SELECT id, pid, start FROM sessions");
    while (select.Row()) {
      const auto pid = static_cast<DWORD>(select.ColInt(1));
      const auto start = static_cast<std::uint64_t>(select.ColInt(2));
      if (start == 0 || StartOf(pid) != start) dead.push_back(select.ColInt(0));
    }
  }
  for (std::int64_t id : dead) {
    Stmt(db.get(), "DELETE FROM objects WHERE session = ?").Int(1, id).Run();
    Stmt(db.get(), "DELETE FROM sessions WHERE id = ?").Int(1, id).Run();
  }
}

// Rows whose conditions do not decode, left out wherever filters are read.
std::atomic<std::size_t> g_damaged_rows{0};

// Reads one row; false for a row whose conditions are damaged: read as far
// as they decode, they would make a filter broader than the one added.
bool ReadObject(Stmt& row, WfpObject* out) {
  WfpObject& object = *out;
  object.id = static_cast<UINT64>(row.ColInt(0));
  object.kind = row.ColText(1);
  object.key = row.ColGuid(2);
  object.name = Utf8ToWide(row.ColText(3));
  object.description = Utf8ToWide(row.ColText(4));
  object.flags = static_cast<UINT32>(row.ColInt(5));
  object.provider = row.ColGuid(6);
  object.layer = row.ColGuid(7);
  object.sublayer = row.ColGuid(8);
  object.weight_type = static_cast<UINT32>(row.ColInt(9));
  object.weight = static_cast<UINT32>(row.ColInt(10));
  object.action = static_cast<UINT32>(row.ColInt(11));
  object.callout = row.ColGuid(12);
  object.context = row.ColGuid(13);
  const bool whole = DecodeConditions(row.ColBlob(14), &object.conditions);
  object.data = row.ColBlob(15);
  object.service_name = Utf8ToWide(row.ColText(16));
  if (!whole) ++g_damaged_rows;
  return whole;
}

constexpr const char* kSelectObjects =
    "SELECT id, kind, key, name, description, flags, provider, layer, sublayer, weight_type,"
    " weight, action, callout, context, conditions, data, service FROM objects";

// The committed object of a kind and key, if any.
std::optional<WfpObject> FindCommitted(Database& db, const std::string& kind, const GUID& key) {
  std::string sql = std::string(kSelectObjects) + " WHERE kind = ? AND key = ?";
  Stmt select(db.get(), sql.c_str());
  select.Text(1, kind).Guid(2, key);
  if (!select.Row()) return std::nullopt;
  WfpObject object;
  // A damaged row still holds its key: it exists, only its conditions are lost.
  ReadObject(select, &object);
  return object;
}

bool InsertObject(Database& db, const WfpObject& object, std::int64_t session, UINT64* id) {
  Stmt insert(db.get(),
              "INSERT INTO objects(kind, key, session, name, description, flags, provider, layer,"
              " sublayer, weight_type, weight, action, callout, context, conditions, data, service)"
              " VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
  insert.Text(1, object.kind).Guid(2, object.key);
  if (session != 0) {
    insert.Int(3, session);
  } else {
    insert.Null(3);
  }
  insert.Text(4, WideToUtf8(object.name))
      .Text(5, WideToUtf8(object.description))
      .Int(6, object.flags)
      .Guid(7, object.provider)
      .Guid(8, object.layer)
      .Guid(9, object.sublayer)
      .Int(10, object.weight_type)
      .Int(11, object.weight)
      .Int(12, object.action)
      .Guid(13, object.callout)
      .Guid(14, object.context)
      .Blob(15, EncodeConditions(object.conditions))
      .Blob(16, object.data)
      .Text(17, WideToUtf8(object.service_name));
  if (!insert.Run()) return false;
  if (id) *id = static_cast<UINT64>(sqlite3_last_insert_rowid(db.get()));
  return true;
}

// An object of this kind and key, pending in the engine's transaction or
// committed.
std::optional<WfpObject> Find(Database& db, const Engine& engine, const std::string& kind,
                              const GUID& key) {
  for (const WfpObject& object : engine.pending) {
    if (object.kind == kind && object.key == key) return object;
  }
  if (kind == "filter") {
    for (const GUID& deleted : engine.pending_deletes) {
      if (deleted == key) return std::nullopt;
    }
  }
  return FindCommitted(db, kind, key);
}

DWORD CheckProvider(Database& db, const Engine& engine, const GUID* provider) {
  if (provider == nullptr) return ERROR_SUCCESS;
  return Find(db, engine, "provider", *provider) ? ERROR_SUCCESS : FWP_E_PROVIDER_NOT_FOUND;
}

// Adds an object: inside a transaction it waits for the commit, else it is
// committed at once.
DWORD Add(HANDLE handle, const char* function, WfpObject object,
          DWORD (*check)(Database&, const Engine&, WfpObject&), UINT64* id) {
  if (DWORD failure = TakeFailure(function)) return failure;
  std::shared_ptr<Engine> engine = FindEngine(handle);
  if (!engine) return ERROR_INVALID_HANDLE;
  Database db;
  if (!db.get()) return ERROR_ACCESS_DENIED;
  PurgeDeadSessions(db);
  if (object.key == GUID_NULL) object.key = NewGuid();
  if (Find(db, *engine, object.kind, object.key)) return FWP_E_ALREADY_EXISTS;
  if (DWORD rc = check(db, *engine, object)) return rc;
  if (engine->in_transaction) {
    // Ids of pending objects follow those committed; the commit keeps the order.
    engine->pending.push_back(object);
    if (id) *id = 0;
    return ERROR_SUCCESS;
  }
  return InsertObject(db, object, engine->session, id) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

DWORD NoCheck(Database&, const Engine&, WfpObject&) {
  return ERROR_SUCCESS;
}

// An object of a provider must name one the engine holds.
DWORD CheckObjectProvider(Database& db, const Engine& engine, WfpObject& o) {
  return o.provider == GUID_NULL ? ERROR_SUCCESS : CheckProvider(db, engine, &o.provider);
}

// The fields every object has: kind, key, display data, flags, provider.
WfpObject Described(const char* kind, const GUID& key, const FWPM_DISPLAY_DATA0& display,
                    UINT32 flags, const GUID* provider) {
  WfpObject object;
  object.kind = kind;
  object.key = key;
  object.name = display.name;
  if (display.description) object.description = display.description;
  object.flags = flags;
  if (provider) object.provider = *provider;
  return object;
}

DWORD CheckCondition(const LayerSpec& layer, const FWPM_FILTER_CONDITION0& condition,
                     WfpCondition* out) {
  const FieldSpec* spec = nullptr;
  for (const FieldSpec& field : layer.fields) {
    if (*field.field == condition.fieldKey) spec = &field;
  }
  if (spec == nullptr) return FWP_E_CONDITION_NOT_FOUND;
  const FWP_CONDITION_VALUE0& value = condition.conditionValue;
  out->field = condition.fieldKey;
  out->match = condition.matchType;
  out->type = value.type;
  const bool flags_match = condition.matchType == FWP_MATCH_FLAGS_ALL_SET ||
                           condition.matchType == FWP_MATCH_FLAGS_ANY_SET ||
                           condition.matchType == FWP_MATCH_FLAGS_NONE_SET;
  if (spec->flags) {
    if (!flags_match) return FWP_E_MATCH_TYPE_MISMATCH;
    if (value.type != FWP_UINT32) return FWP_E_TYPE_MISMATCH;
    out->value = value.uint32;
    return ERROR_SUCCESS;
  }
  if (condition.matchType != FWP_MATCH_EQUAL && condition.matchType != FWP_MATCH_RANGE)
    return FWP_E_MATCH_TYPE_MISMATCH;
  if ((condition.matchType == FWP_MATCH_RANGE) != (value.type == FWP_RANGE_TYPE))
    return FWP_E_MATCH_TYPE_MISMATCH;
  if (value.type == FWP_RANGE_TYPE) {
    if (spec->type != FWP_UINT16) return FWP_E_TYPE_MISMATCH;
    if (value.rangeValue == nullptr) return FWP_E_NULL_POINTER;
    const FWP_RANGE0& range = *value.rangeValue;
    if (range.valueLow.type != FWP_UINT16 || range.valueHigh.type != FWP_UINT16)
      return FWP_E_TYPE_MISMATCH;
    if (range.valueLow.uint16 > range.valueHigh.uint16) return FWP_E_INVALID_RANGE;
    out->value = range.valueLow.uint16;
    out->high = range.valueHigh.uint16;
    return ERROR_SUCCESS;
  }
  if (value.type != spec->type) return FWP_E_TYPE_MISMATCH;
  switch (value.type) {
    case FWP_UINT8:
      out->value = value.uint8;
      break;
    case FWP_UINT16:
      out->value = value.uint16;
      break;
    case FWP_UINT32:
      out->value = value.uint32;
      break;
    case FWP_BYTE_BLOB_TYPE:
      if (value.byteBlob == nullptr) return FWP_E_NULL_POINTER;
      out->blob = BlobBytes(*value.byteBlob);
      break;
    case FWP_V4_ADDR_MASK:
      if (value.v4AddrMask == nullptr) return FWP_E_NULL_POINTER;
      out->value = value.v4AddrMask->addr;
      out->high = value.v4AddrMask->mask;
      break;
    case FWP_V6_ADDR_MASK:
      if (value.v6AddrMask == nullptr) return FWP_E_NULL_POINTER;
      if (value.v6AddrMask->prefixLength > 128) return ERROR_INVALID_PARAMETER;
      out->blob.assign(value.v6AddrMask->addr, value.v6AddrMask->addr + 16);
      out->value = value.v6AddrMask->prefixLength;
      break;
    default:
      return FWP_E_TYPE_MISMATCH;
  }
  return ERROR_SUCCESS;
}

// The engine takes several conditions of one field as alternatives, except
// the same condition twice; before Windows 7 it refuses any repeated field.
bool HasDuplicates(const std::vector<WfpCondition>& conditions) {
  const bool fields_once = !IsVersionAtLeast(6, 1);
  for (std::size_t i = 0; i < conditions.size(); ++i) {
    for (std::size_t j = i + 1; j < conditions.size(); ++j) {
      if (conditions[i].field != conditions[j].field) continue;
      if (fields_once || conditions[i] == conditions[j]) return true;
    }
  }
  return false;
}

}  // namespace

namespace detail {

void FailNextCall(const std::string& function, DWORD code) {
  State& state = Engines();
  std::lock_guard lock(state.mutex);
  if (code == ERROR_SUCCESS) {
    state.failures.erase(function);
  } else {
    state.failures[function] = code;
  }
}

std::size_t OpenEngineCount() {
  State& state = Engines();
  std::lock_guard lock(state.mutex);
  return state.engines.size();
}

}  // namespace detail

DWORD FwpmEngineOpen0(const wchar_t* serverName, UINT32 authnService, void*,
                      const FWPM_SESSION0* session, HANDLE* engineHandle) {
  if (DWORD failure = TakeFailure("FwpmEngineOpen0")) return failure;
  if (engineHandle == nullptr) return ERROR_INVALID_PARAMETER;
  // Only the local engine exists here.
  if (serverName != nullptr && *serverName != L'\0') return RPC_S_SERVER_UNAVAILABLE;
  if (authnService != RPC_C_AUTHN_WINNT && authnService != RPC_C_AUTHN_DEFAULT)
    return ERROR_INVALID_PARAMETER;
  if (session && (session->flags & ~FWPM_SESSION_FLAG_DYNAMIC) != 0) return FWP_E_INVALID_FLAGS;
  auto engine = std::make_shared<Engine>();
  {
    Database db;
    if (!db.get()) return ERROR_ACCESS_DENIED;
    PurgeDeadSessions(db);
    const DWORD pid = GetCurrentProcessId();
    engine->dynamic = session && (session->flags & FWPM_SESSION_FLAG_DYNAMIC) != 0;
    Stmt insert(db.get(), "INSERT INTO sessions(pid, start, dynamic, name) VALUES(?,?,?,?)");
    insert.Int(1, pid)
        .U64(2, StartOf(pid))
        .Int(3, engine->dynamic ? 1 : 0)
        .Text(4, session ? Text(session->displayData.name) : std::string());
    if (!insert.Run()) return ERROR_ACCESS_DENIED;
    // Only a dynamic session's objects belong to it; the others stay with
    // the engine until the host shuts down.
    engine->session = sqlite3_last_insert_rowid(db.get());
  }
  State& state = Engines();
  std::lock_guard lock(state.mutex);
  HANDLE handle = reinterpret_cast<HANDLE>(state.next_handle);
  state.next_handle += 4;
  state.engines[handle] = engine;
  *engineHandle = handle;
  return ERROR_SUCCESS;
}

DWORD FwpmEngineClose0(HANDLE engineHandle) {
  if (DWORD failure = TakeFailure("FwpmEngineClose0")) return failure;
  std::shared_ptr<Engine> engine;
  {
    State& state = Engines();
    std::lock_guard lock(state.mutex);
    auto it = state.engines.find(engineHandle);
    if (it == state.engines.end()) return ERROR_INVALID_HANDLE;
    engine = it->second;
    state.engines.erase(it);
    for (auto e = state.enumerations.begin(); e != state.enumerations.end();) {
      e = e->second.engine == engineHandle ? state.enumerations.erase(e) : std::next(e);
    }
  }
  Database db;
  if (!db.get()) return ERROR_SUCCESS;
  if (engine->dynamic) {
    Stmt(db.get(), "DELETE FROM objects WHERE session = ?").Int(1, engine->session).Run();
  } else {
    Stmt(db.get(), "UPDATE objects SET session = NULL WHERE session = ?")
        .Int(1, engine->session)
        .Run();
  }
  Stmt(db.get(), "DELETE FROM sessions WHERE id = ?").Int(1, engine->session).Run();
  return ERROR_SUCCESS;
}

DWORD FwpmTransactionBegin0(HANDLE engineHandle, UINT32 flags) {
  if (DWORD failure = TakeFailure("FwpmTransactionBegin0")) return failure;
  std::shared_ptr<Engine> engine = FindEngine(engineHandle);
  if (!engine) return ERROR_INVALID_HANDLE;
  if ((flags & ~1u) != 0) return FWP_E_INVALID_FLAGS;  // FWPM_TXN_READ_ONLY
  if (engine->in_transaction) return FWP_E_TXN_IN_PROGRESS;
  engine->in_transaction = true;
  engine->pending.clear();
  engine->pending_deletes.clear();
  return ERROR_SUCCESS;
}

DWORD FwpmTransactionCommit0(HANDLE engineHandle) {
  if (DWORD failure = TakeFailure("FwpmTransactionCommit0")) return failure;
  std::shared_ptr<Engine> engine = FindEngine(engineHandle);
  if (!engine) return ERROR_INVALID_HANDLE;
  if (!engine->in_transaction) return FWP_E_NO_TXN_IN_PROGRESS;
  Database db;
  if (!db.get()) return ERROR_ACCESS_DENIED;
  // All or nothing: readers see either none or every object of the transaction.
  bool ok = db.Exec("BEGIN IMMEDIATE");
  for (const GUID& key : engine->pending_deletes) {
    if (!ok) break;
    ok = Stmt(db.get(), "DELETE FROM objects WHERE kind = 'filter' AND key = ?").Guid(1, key).Run();
  }
  for (const WfpObject& object : engine->pending) {
    if (!ok) break;
    ok = InsertObject(db, object, engine->session, nullptr);
  }
  ok = ok && db.Exec("COMMIT");
  if (!ok) db.Exec("ROLLBACK");
  engine->in_transaction = false;
  engine->pending.clear();
  engine->pending_deletes.clear();
  return ok ? ERROR_SUCCESS : FWP_E_ALREADY_EXISTS;
}

DWORD FwpmTransactionAbort0(HANDLE engineHandle) {
  if (DWORD failure = TakeFailure("FwpmTransactionAbort0")) return failure;
  std::shared_ptr<Engine> engine = FindEngine(engineHandle);
  if (!engine) return ERROR_INVALID_HANDLE;
  if (!engine->in_transaction) return FWP_E_NO_TXN_IN_PROGRESS;
  engine->in_transaction = false;
  engine->pending.clear();
  engine->pending_deletes.clear();
  return ERROR_SUCCESS;
}

DWORD FwpmProviderAdd0(HANDLE engineHandle, const FWPM_PROVIDER0* provider, PSECURITY_DESCRIPTOR) {
  if (provider == nullptr) return FWP_E_NULL_POINTER;
  if (provider->displayData.name == nullptr) return FWP_E_NULL_DISPLAY_NAME;
  WfpObject object =
      Described("provider", provider->providerKey, provider->displayData, provider->flags, nullptr);
  object.data = BlobBytes(provider->providerData);
  if (provider->serviceName) object.service_name = provider->serviceName;
  return Add(engineHandle, "FwpmProviderAdd0", std::move(object), &NoCheck, nullptr);
}

DWORD FwpmProviderContextAdd0(HANDLE engineHandle, const FWPM_PROVIDER_CONTEXT0* context,
                              PSECURITY_DESCRIPTOR, UINT64* id) {
  if (context == nullptr) return FWP_E_NULL_POINTER;
  if (context->displayData.name == nullptr) return FWP_E_NULL_DISPLAY_NAME;
  if (context->type != FWPM_GENERAL_CONTEXT) return FWP_E_INVALID_ENUMERATOR;
  if (context->dataBuffer == nullptr) return FWP_E_NULL_POINTER;
  WfpObject object = Described("context", context->providerContextKey, context->displayData,
                               context->flags, context->providerKey);
  object.data = BlobBytes(*context->dataBuffer);
  return Add(engineHandle, "FwpmProviderContextAdd0", std::move(object), &CheckObjectProvider, id);
}

DWORD FwpmSubLayerAdd0(HANDLE engineHandle, const FWPM_SUBLAYER0* subLayer, PSECURITY_DESCRIPTOR) {
  if (subLayer == nullptr) return FWP_E_NULL_POINTER;
  if (subLayer->displayData.name == nullptr) return FWP_E_NULL_DISPLAY_NAME;
  WfpObject object = Described("sublayer", subLayer->subLayerKey, subLayer->displayData,
                               subLayer->flags, subLayer->providerKey);
  object.weight_type = FWP_UINT16;
  object.weight = subLayer->weight;
  return Add(engineHandle, "FwpmSubLayerAdd0", std::move(object), &CheckObjectProvider, nullptr);
}

DWORD FwpmCalloutAdd0(HANDLE engineHandle, const FWPM_CALLOUT0* callout, PSECURITY_DESCRIPTOR,
                      UINT32* id) {
  if (callout == nullptr) return FWP_E_NULL_POINTER;
  if (callout->displayData.name == nullptr) return FWP_E_NULL_DISPLAY_NAME;
  WfpObject object = Described("callout", callout->calloutKey, callout->displayData, callout->flags,
                               callout->providerKey);
  object.layer = callout->applicableLayer;
  UINT64 row = 0;
  DWORD rc = Add(
      engineHandle, "FwpmCalloutAdd0", std::move(object),
      +[](Database& db, const Engine& engine, WfpObject& o) -> DWORD {
        if (FindLayer(o.layer) == nullptr) return FWP_E_LAYER_NOT_FOUND;
        return CheckObjectProvider(db, engine, o);
      },
      &row);
  if (rc == ERROR_SUCCESS && id) *id = static_cast<UINT32>(row);
  return rc;
}

namespace {

DWORD AddFilter(HANDLE engineHandle, const FWPM_FILTER0* filter, UINT64* id,
                bool builtin_callouts) {
  if (filter == nullptr) return FWP_E_NULL_POINTER;
  if (filter->displayData.name == nullptr) return FWP_E_NULL_DISPLAY_NAME;
  const LayerSpec* layer = FindLayer(filter->layerKey);
  if (layer == nullptr) return FWP_E_LAYER_NOT_FOUND;
  WfpObject object = Described("filter", filter->filterKey, filter->displayData, filter->flags,
                               filter->providerKey);
  object.layer = filter->layerKey;
  object.sublayer = filter->subLayerKey;
  switch (filter->weight.type) {
    case FWP_EMPTY:
      break;
    case FWP_UINT8:
      if (filter->weight.uint8 > 15) return FWP_E_INVALID_WEIGHT;
      object.weight_type = FWP_UINT8;
      object.weight = filter->weight.uint8;
      break;
    default:
      return FWP_E_INVALID_WEIGHT;
  }
  object.action = filter->action.type;
  switch (filter->action.type) {
    case FWP_ACTION_PERMIT:
    case FWP_ACTION_BLOCK:
      break;
    case FWP_ACTION_CALLOUT_INSPECTION:
    case FWP_ACTION_CALLOUT_TERMINATING:
      object.callout = filter->action.calloutKey;
      break;
    default:
      return FWP_E_INVALID_ACTION_TYPE;
  }
  if (filter->flags & FWPM_FILTER_FLAG_HAS_PROVIDER_CONTEXT) {
    object.context = filter->providerContextKey;
  }
  if (filter->numFilterConditions > 0 && filter->filterCondition == nullptr)
    return FWP_E_NULL_POINTER;
  for (UINT32 i = 0; i < filter->numFilterConditions; ++i) {
    WfpCondition condition;
    if (DWORD rc = CheckCondition(*layer, filter->filterCondition[i], &condition)) return rc;
    object.conditions.push_back(std::move(condition));
  }
  if (HasDuplicates(object.conditions)) return FWP_E_DUPLICATE_CONDITION;
  auto check = +[](Database& db, const Engine& engine, WfpObject& o) -> DWORD {
    if (DWORD rc = CheckObjectProvider(db, engine, o)) return rc;
    if (o.sublayer != GUID_NULL && !Find(db, engine, "sublayer", o.sublayer))
      return FWP_E_SUBLAYER_NOT_FOUND;
    if (o.callout != GUID_NULL && !o.builtin_callout) {
      auto callout = Find(db, engine, "callout", o.callout);
      if (!callout) return FWP_E_CALLOUT_NOT_FOUND;
      if (callout->layer != o.layer) return FWP_E_INCOMPATIBLE_LAYER;
    }
    if ((o.flags & FWPM_FILTER_FLAG_HAS_PROVIDER_CONTEXT) &&
        !Find(db, engine, "context", o.context))
      return FWP_E_PROVIDER_CONTEXT_NOT_FOUND;
    return ERROR_SUCCESS;
  };
  object.builtin_callout = builtin_callouts;
  return Add(engineHandle, "FwpmFilterAdd0", std::move(object), check, id);
}

}  // namespace

DWORD FwpmFilterAdd0(HANDLE engineHandle, const FWPM_FILTER0* filter, PSECURITY_DESCRIPTOR,
                     UINT64* id) {
  return AddFilter(engineHandle, filter, id, false);
}

DWORD FilterAddWithBuiltInCallouts(HANDLE engineHandle, const FWPM_FILTER0* filter, UINT64* id) {
  return AddFilter(engineHandle, filter, id, true);
}

namespace {

// The filters of the engine's view: committed ones without those it deletes,
// then those it adds, in that order.
std::vector<WfpObject> ViewFilters(Database& db, const Engine& engine) {
  std::vector<WfpObject> filters;
  std::string sql = std::string(kSelectObjects) + " WHERE kind = 'filter' ORDER BY id";
  Stmt select(db.get(), sql.c_str());
  while (select.Row()) {
    WfpObject object;
    if (!ReadObject(select, &object)) continue;
    if (std::find(engine.pending_deletes.begin(), engine.pending_deletes.end(), object.key) !=
        engine.pending_deletes.end())
      continue;
    filters.push_back(std::move(object));
  }
  for (const WfpObject& object : engine.pending) {
    if (object.kind == "filter") filters.push_back(object);
  }
  return filters;
}

bool Selected(const WfpObject& filter, const FWPM_FILTER_ENUM_TEMPLATE0& t) {
  if (filter.layer != t.layerKey) return false;
  if (t.providerKey != nullptr && filter.provider != *t.providerKey) return false;
  if (t.calloutKey != nullptr && filter.callout != *t.calloutKey) return false;
  if ((filter.action & t.actionMask) == 0) return false;
  const bool boottime = (filter.flags & FWPM_FILTER_FLAG_BOOTTIME) != 0;
  if (t.flags & FWP_FILTER_ENUM_FLAG_BOOTTIME_ONLY) {
    if (!boottime) return false;
  } else if (boottime && !(t.flags & FWP_FILTER_ENUM_FLAG_INCLUDE_BOOTTIME)) {
    return false;
  }
  if ((filter.flags & FWPM_FILTER_FLAG_DISABLED) &&
      !(t.flags & FWP_FILTER_ENUM_FLAG_INCLUDE_DISABLED))
    return false;
  return true;
}

// The filter as the management API hands it out; every pointer leads into `array`.
FWPM_FILTER0* HandOut(const WfpObject& object, FilterArray& array) {
  auto filter = std::make_unique<FWPM_FILTER0>();
  filter->filterKey = object.key;
  array.texts.push_back(object.name);
  filter->displayData.name = array.texts.back().data();
  if (!object.description.empty()) {
    array.texts.push_back(object.description);
    filter->displayData.description = array.texts.back().data();
  }
  filter->flags = object.flags;
  if (object.provider != GUID_NULL) {
    array.providers.push_back(std::make_unique<GUID>(object.provider));
    filter->providerKey = array.providers.back().get();
  }
  filter->layerKey = object.layer;
  filter->subLayerKey = object.sublayer;
  filter->weight.type = static_cast<FWP_DATA_TYPE>(object.weight_type);
  if (object.weight_type == FWP_UINT8) filter->weight.uint8 = static_cast<UINT8>(object.weight);
  filter->action.type = object.action;
  filter->action.calloutKey = object.callout;
  filter->providerContextKey = object.context;
  filter->filterId = object.id;
  auto& conditions = array.conditions.emplace_back(object.conditions.size());
  for (std::size_t i = 0; i < object.conditions.size(); ++i) {
    const WfpCondition& c = object.conditions[i];
    FWPM_FILTER_CONDITION0& out = conditions[i];
    out.fieldKey = c.field;
    out.matchType = static_cast<FWP_MATCH_TYPE>(c.match);
    out.conditionValue.type = static_cast<FWP_DATA_TYPE>(c.type);
    switch (c.type) {
      case FWP_UINT8:
        out.conditionValue.uint8 = static_cast<UINT8>(c.value);
        break;
      case FWP_UINT16:
        out.conditionValue.uint16 = static_cast<UINT16>(c.value);
        break;
      case FWP_UINT32:
        out.conditionValue.uint32 = c.value;
        break;
      case FWP_RANGE_TYPE: {
        auto range = std::make_unique<FWP_RANGE0>();
        range->valueLow.type = FWP_UINT16;
        range->valueLow.uint16 = static_cast<UINT16>(c.value);
        range->valueHigh.type = FWP_UINT16;
        range->valueHigh.uint16 = static_cast<UINT16>(c.high);
        out.conditionValue.rangeValue = range.get();
        array.ranges.push_back(std::move(range));
        break;
      }
      case FWP_BYTE_BLOB_TYPE: {
        auto& bytes = array.bytes.emplace_back(c.blob);
        auto blob = std::make_unique<FWP_BYTE_BLOB>();
        blob->size = static_cast<UINT32>(bytes.size());
        blob->data = bytes.data();
        out.conditionValue.byteBlob = blob.get();
        array.blobs.push_back(std::move(blob));
        break;
      }
      case FWP_V4_ADDR_MASK: {
        auto mask = std::make_unique<FWP_V4_ADDR_AND_MASK>();
        mask->addr = c.value;
        mask->mask = c.high;
        out.conditionValue.v4AddrMask = mask.get();
        array.v4.push_back(std::move(mask));
        break;
      }
      case FWP_V6_ADDR_MASK: {
        auto mask = std::make_unique<FWP_V6_ADDR_AND_MASK>();
        std::copy_n(c.blob.begin(), std::min<std::size_t>(16, c.blob.size()), mask->addr);
        mask->prefixLength = static_cast<UINT8>(c.value);
        out.conditionValue.v6AddrMask = mask.get();
        array.v6.push_back(std::move(mask));
        break;
      }
      default:
        break;
    }
  }
  filter->numFilterConditions = static_cast<UINT32>(conditions.size());
  filter->filterCondition = conditions.empty() ? nullptr : conditions.data();
  FWPM_FILTER0* out = filter.get();
  array.filters.push_back(std::move(filter));
  return out;
}

}  // namespace

DWORD FwpmFilterCreateEnumHandle0(HANDLE engineHandle,
                                  const FWPM_FILTER_ENUM_TEMPLATE0* enumTemplate,
                                  HANDLE* enumHandle) {
  if (DWORD failure = TakeFailure("FwpmFilterCreateEnumHandle0")) return failure;
  if (enumHandle == nullptr) return FWP_E_NULL_POINTER;
  std::shared_ptr<Engine> engine = FindEngine(engineHandle);
  if (!engine) return ERROR_INVALID_HANDLE;
  if (enumTemplate != nullptr) {
    if (enumTemplate->numFilterConditions != 0 || enumTemplate->providerContextTemplate != nullptr)
      return ERROR_NOT_SUPPORTED;
    if (enumTemplate->enumType != FWP_FILTER_ENUM_FULLY_CONTAINED &&
        enumTemplate->enumType != FWP_FILTER_ENUM_OVERLAPPING)
      return FWP_E_INVALID_ENUMERATOR;
    if (FindLayer(enumTemplate->layerKey) == nullptr) return FWP_E_LAYER_NOT_FOUND;
  }
  Database db;
  if (!db.get()) return ERROR_ACCESS_DENIED;
  PurgeDeadSessions(db);
  FilterEnumeration enumeration;
  enumeration.engine = engineHandle;
  for (WfpObject& filter : ViewFilters(db, *engine)) {
    if (enumTemplate == nullptr || Selected(filter, *enumTemplate))
      enumeration.filters.push_back(std::move(filter));
  }
  State& state = Engines();
  std::lock_guard lock(state.mutex);
  HANDLE handle = reinterpret_cast<HANDLE>(state.next_handle);
  state.next_handle += 4;
  state.enumerations[handle] = std::move(enumeration);
  *enumHandle = handle;
  return ERROR_SUCCESS;
}

DWORD FwpmFilterEnum0(HANDLE engineHandle, HANDLE enumHandle, UINT32 numEntriesRequested,
                      FWPM_FILTER0*** entries, UINT32* numEntriesReturned) {
  if (DWORD failure = TakeFailure("FwpmFilterEnum0")) return failure;
  if (entries == nullptr || numEntriesReturned == nullptr) return FWP_E_NULL_POINTER;
  State& state = Engines();
  std::lock_guard lock(state.mutex);
  auto it = state.enumerations.find(enumHandle);
  if (it == state.enumerations.end() || it->second.engine != engineHandle)
    return ERROR_INVALID_HANDLE;
  FilterEnumeration& enumeration = it->second;
  const std::size_t left = enumeration.filters.size() - enumeration.next;
  const std::size_t count = std::min<std::size_t>(left, numEntriesRequested);
  *entries = nullptr;
  *numEntriesReturned = static_cast<UINT32>(count);
  if (count == 0) return ERROR_SUCCESS;
  auto array = std::make_unique<FilterArray>();
  // Names and descriptions: pointers into the texts must stay put.
  array->texts.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    array->entries.push_back(HandOut(enumeration.filters[enumeration.next + i], *array));
  }
  enumeration.next += count;
  *entries = array->entries.data();
  state.arrays[array->entries.data()] = std::move(array);
  return ERROR_SUCCESS;
}

DWORD FwpmFilterDestroyEnumHandle0(HANDLE engineHandle, HANDLE enumHandle) {
  if (DWORD failure = TakeFailure("FwpmFilterDestroyEnumHandle0")) return failure;
  State& state = Engines();
  std::lock_guard lock(state.mutex);
  auto it = state.enumerations.find(enumHandle);
  if (it == state.enumerations.end() || it->second.engine != engineHandle)
    return ERROR_INVALID_HANDLE;
  state.enumerations.erase(it);
  return ERROR_SUCCESS;
}

DWORD FwpmFilterDeleteByKey0(HANDLE engineHandle, const GUID* key) {
  if (DWORD failure = TakeFailure("FwpmFilterDeleteByKey0")) return failure;
  if (key == nullptr) return FWP_E_NULL_POINTER;
  std::shared_ptr<Engine> engine = FindEngine(engineHandle);
  if (!engine) return ERROR_INVALID_HANDLE;
  for (auto it = engine->pending.begin(); it != engine->pending.end(); ++it) {
    if (it->kind == "filter" && it->key == *key) {
      engine->pending.erase(it);
      return ERROR_SUCCESS;
    }
  }
  Database db;
  if (!db.get()) return ERROR_ACCESS_DENIED;
  PurgeDeadSessions(db);
  if (!Find(db, *engine, "filter", *key)) return FWP_E_FILTER_NOT_FOUND;
  if (engine->in_transaction) {
    engine->pending_deletes.push_back(*key);
    return ERROR_SUCCESS;
  }
  return Stmt(db.get(), "DELETE FROM objects WHERE kind = 'filter' AND key = ?").Guid(1, *key).Run()
             ? ERROR_SUCCESS
             : ERROR_ACCESS_DENIED;
}

void FwpmFreeMemory0(void** p) {
  if (p == nullptr) return;
  if (*p != nullptr) {
    State& state = Engines();
    std::lock_guard lock(state.mutex);
    state.arrays.erase(*p);
  }
  *p = nullptr;
}

std::vector<WfpObject> ReadCommittedObjects() {
  std::vector<WfpObject> objects;
  Database db;
  if (!db.get()) return objects;
  PurgeDeadSessions(db);
  std::string sql = std::string(kSelectObjects) + " ORDER BY id";
  Stmt select(db.get(), sql.c_str());
  while (select.Row()) {
    WfpObject object;
    if (ReadObject(select, &object)) objects.push_back(std::move(object));
  }
  return objects;
}

namespace detail {

std::vector<WfpObject> LiveFilters(const GUID& layer) {
  std::vector<WfpObject> filters;
  Database db(Open::kExisting);
  if (!db.get()) return filters;
  // Read only: a classification never purges, it leaves out what is gone.
  std::set<std::int64_t> live;
  {
    Stmt select(db.get(), "SELECT id, pid, start FROM sessions");
    while (select.Row()) {
      const auto start = static_cast<std::uint64_t>(select.ColInt(2));
      if (start != 0 && StartOf(static_cast<DWORD>(select.ColInt(1))) == start)
        live.insert(select.ColInt(0));
    }
  }
  // The owning session follows the object's columns; 0 (NULL) for none.
  std::string sql = kSelectObjects;
  sql.insert(sql.find(" FROM objects"), ", session");
  sql += " WHERE kind = 'filter' AND layer = ? ORDER BY id";
  Stmt select(db.get(), sql.c_str());
  select.Guid(1, layer);
  while (select.Row()) {
    const std::int64_t owner = select.ColInt(17);
    if (owner != 0 && live.count(owner) == 0) continue;
    WfpObject object;
    if (ReadObject(select, &object)) filters.push_back(std::move(object));
  }
  return filters;
}

std::size_t DamagedRows() {
  return g_damaged_rows.load();
}

std::vector<std::string> RemoteStandingNetworks() {
  std::vector<std::string> networks;
  Database db(Open::kExisting);
  if (!db.get()) return networks;
  Stmt select(db.get(), "SELECT network FROM remote_standing ORDER BY network");
  while (select.Row()) networks.push_back(select.ColText(0));
  return networks;
}

bool SetRemoteStanding(const std::vector<std::string>& networks) {
  Database db;
  if (!db.get()) return false;
  bool ok = db.Exec("BEGIN IMMEDIATE") && db.Exec("DELETE FROM remote_standing");
  for (const std::string& network : networks) {
    if (!ok) break;
    ok = Stmt(db.get(), "INSERT OR IGNORE INTO remote_standing(network) VALUES(?)")
             .Text(1, network)
             .Run();
  }
  ok = ok && db.Exec("COMMIT");
  if (!ok) db.Exec("ROLLBACK");
  return ok;
}

bool StoreFailure(const std::string& function, DWORD code) {
  Database db;
  if (!db.get()) return false;
  if (code == ERROR_SUCCESS)
    return Stmt(db.get(), "DELETE FROM failures WHERE function = ?").Text(1, function).Run();
  return Stmt(db.get(), "INSERT OR REPLACE INTO failures(function, code) VALUES(?, ?)")
      .Text(1, function)
      .Int(2, code)
      .Run();
}

bool StoreConditionBytes(const GUID& key, const std::vector<UINT8>& bytes) {
  Database db;
  if (!db.get()) return false;
  return Stmt(db.get(), "UPDATE objects SET conditions = ? WHERE kind = 'filter' AND key = ?")
      .Blob(1, bytes)
      .Guid(2, key)
      .Run();
}

}  // namespace detail

}  // namespace platform::wfp
