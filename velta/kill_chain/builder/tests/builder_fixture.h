// A real events.db with rows put in by a test, the detects and work folders
// of the builder under it, and the archives read back: unpacked by the zip
// reader and parsed by the JSON library, never through the builder's writer.
#pragma once

#include <cpprest/json.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/text.h"
#include "platform/fs/attributes.h"
#include "platform/fs/directory.h"
#include "platform/fs/file.h"
#include "tool/esent/instance.h"
#include "tool/esent/parameters.h"
#include "tool/esent/session.h"
#include "tool/esent/table.h"
#include "tool/zip/minizipper.h"
#include "velta/kill_chain/build_requests.h"
#include "velta/kill_chain/builder/kill_chain_builder.h"
#include "velta/kill_chain/event_storage.h"
#include "velta/kill_chain/event_tables.h"
#include "velta/kill_chain/tests/fixture.h"

namespace VELTA::kill_chain::testing {

// Both folders end in a backslash because file names are appended to them directly, as `Read`
// does.
inline const std::wstring kDetects = L"C:\\Data\\killchain\\detects\\";
inline const std::wstring kWork = L"C:\\Data\\killchain\\building\\";
inline constexpr const char* kThreat = "0a1b2c3d-0000-4000-8000-00000000beef";

// Zero-padded to 16 hex digits: upid 0x2a gives "process:000000000000002a". `Node` and `HasEdge`
// compare whole strings, so the padding matters. The 24 characters and the terminator fit the
// buffer.
inline std::string UpidId(std::uint64_t upid) {
  char text[32];
  std::snprintf(text, sizeof text, "process:%016llx", static_cast<unsigned long long>(upid));
  return text;
}

inline process_start_table Spawn(std::uint64_t upid, std::uint64_t parent,
                                 const std::string& command_line = "") {
  process_start_table row;
  row.timestamp = kNow;
  row.upid = upid;
  // Keeps the low 32 bits only, so upids 0x100000002 and 2 share pid 2 while remaining different
  // processes.
  row.pid = static_cast<std::uint32_t>(upid);
  row.parent_upid = parent;
  row.user = "S-1-5-21-1";
  // An empty argument means the default, such as "cmd 7" for upid 7, which differs for each upid;
  // a row with an empty command line has to be edited by the test.
  row.command_line = command_line.empty() ? "cmd " + std::to_string(upid) : command_line;
  return row;
}

inline process_image_table Image(std::uint64_t upid, const std::string& name) {
  process_image_table row;
  row.timestamp = kNow;
  row.upid = upid;
  row.name = name;
  // Made from the low byte of the upid alone, so upids 1 and 257 get the same file id. Tests that
  // need distinct images must keep the low bytes distinct.
  row.unique_id = {0x10, static_cast<std::uint8_t>(upid)};
  // The same digest for every image, so rows from here cannot be told apart by md5.
  row.md5.assign(16, 0x11);
  return row;
}

inline file_change_table Created(std::uint64_t upid, const std::string& name, std::uint8_t id,
                                 std::uint64_t timestamp = kNow) {
  file_change_table row;
  row.timestamp = timestamp;
  row.upid = upid;
  row.change = 1;
  row.name = name;
  // The caller picks the second byte: two rows with the same `id` carry one file id even under
  // different names. The first byte differs from the one in `Image`, so the two helpers never
  // produce equal ids.
  row.unique_id = {0xF0, id};
  return row;
}

inline network_connection_table Connection(std::uint64_t upid, const std::string& remote) {
  network_connection_table row;
  row.timestamp = kNow;
  row.upid = upid;
  // Only the remote address and the process vary; rows for the same pair are identical.
  row.local_address = "10.0.0.5";
  row.local_port = 49152;
  row.remote_address = remote;
  row.remote_port = 443;
  row.direction = 1;
  return row;
}

inline DetectDescription Detection(std::optional<std::uint64_t> upid,
                                   const std::string& object = "C:\\Temp\\child.exe") {
  DetectDescription d;
  // Ten ticks, or one microsecond, after the rows' default time, so those rows lie before the
  // detection and well inside the default window.
  d.detect_time = kNow + 10;
  d.threat_id = kThreat;
  d.machine_guid = "5b0f1e2a-1111-2222-3333-444455556666";
  d.md5 = "44d88612fea8a8f36de82e1278abb02f";
  d.verdict_name = "EICAR-Test-File";
  d.processing_mode = 0xD0000014;
  d.threat_status = 1;
  d.object_name = object;
  d.object_type = 0xD0000006;
  d.actions = {2, 7};
  // Pass nullopt for a detection without a process; the metadata then holds null for "unique_pid".
  d.unique_pid = upid;
  return d;
}

// The graph of one archive of the detects folder.
struct Archive {
  std::vector<std::string> entries;
  web::json::value document;
  std::uint64_t size = 0;
  DWORD attributes = 0;

  // `at` throws when the field is missing, so a document without a graph fails the test rather
  // than reading as an empty one.
  const web::json::value& graph() const { return document.at("graph"); }
  const web::json::value& metadata() const { return graph().at("metadata"); }
  // Ids in document order, so a test can check the order as well as the set.
  std::vector<std::string> NodeIds() const {
    std::vector<std::string> ids;
    if (!graph().has_field("nodes")) return ids;
    for (const auto& node : graph().at("nodes").as_array())
      ids.push_back(node.at("id").as_string());
    return ids;
  }
  // The pointer leads into `document`: keep the Archive in a variable for as long as the node is
  // used, and test for null when the id may be absent.
  const web::json::value* Node(const std::string& id) const {
    for (const auto& node : graph().at("nodes").as_array())
      if (node.at("id").as_string() == id) return &node;
    return nullptr;
  }
  // Direction counts: an edge from parent to child is not found with the two ids swapped.
  bool HasEdge(const std::string& source, const std::string& target,
               const std::string& relation) const {
    if (!graph().has_field("edges")) return false;
    for (const auto& edge : graph().at("edges").as_array()) {
      if (edge.at("source").as_string() == source && edge.at("target").as_string() == target &&
          edge.at("relation").as_string() == relation)
        return true;
    }
    return false;
  }
};

// Owns the open storage, at most one builder on it, and the ids that builder announced.
class BuilderTest : public KillChainTest {
 protected:
  void SetUp() override {
    KillChainTest::SetUp();
    storage_ = std::shared_ptr<EventStorage>(Start());
  }
  void TearDown() override {
    // The builder shares ownership of the storage, so it goes first; otherwise the reset below
    // would not close the database before the base class tears down.
    builder_.reset();
    storage_.reset();
    KillChainTest::TearDown();
  }
  KillChainBuilder& builder(KillChainBounds bounds = {}) {
    // Each call replaces the previous builder, so a reference from an earlier call is no longer
    // valid. The announcements are kept across builders. The expiry of 168 hours is seven days.
    builder_ = std::make_unique<KillChainBuilder>(
        storage_, ArchiveFolders{kDetects, kWork},
        [this](const std::string& id) {
          // Locked so that a test may run builds on another thread and still read the list through
          // `announced`.
          std::lock_guard lock(mutex_);
          announced_.push_back(id);
        },
        168, bounds);
    return *builder_;
  }
  std::vector<std::string> announced() {
    std::lock_guard lock(mutex_);
    return announced_;
  }
  // Rows written in one transaction each table, on an instance of the
  // test's own while the storage is closed: tens of thousands of durable
  // single inserts would take the test's whole time.
  template <class T>
  void Bulk(const std::vector<T>& rows) {
    // Closes the database only if nothing else shares the storage, so call this before
    // `builder()`: an existing builder would keep the old storage open.
    storage_.reset();
    {
      // The inner scope destroys table, database, session and instance, in that order, before the
      // storage is started again on the same file.
      JetBlue::InstancePtr instance = JetBlue::Instance::Create();
      JetBlue::Parameters parameters(instance);
      // The engine's paths have to be set before the instance is initialised.
      parameters.SetSystemPath(std::string(kFolder) + "system\\");
      parameters.SetLogFilePath(std::string(kFolder) + "log\\");
      parameters.SetTempPath(std::string(kFolder) + "temp\\");
      parameters.SetRecovery(true);
      JetBlue::Instance::Init(instance);
      JetBlue::Session session(instance);
      auto database = session.OpenDatabase(kPath, 0);
      auto table = database->OpenTable<T>(JET_bitTableUpdatable);
      table.RunInTransaction([&](JetBlue::Table<T>& t) {
        for (const T& row : rows) t.Insert(row);
      });
    }
    storage_ = std::shared_ptr<EventStorage>(Start());
  }
  std::vector<std::wstring> Files(const std::wstring& folder) {
    std::vector<platform::fs::DirectoryEntry> entries;
    platform::fs::ListDirectory(folder, &entries);
    std::vector<std::wstring> names;
    for (const auto& e : entries) names.push_back(e.name);
    // Sorted so that tests can compare with a fixed list whatever order the directory gives.
    std::sort(names.begin(), names.end());
    return names;
  }
  Archive Read(const std::string& id) {
    Archive archive;
    const std::wstring path = kDetects + platform::Utf8ToWide(id) + L".zip";
    platform::fs::FileBasicInfo info;
    // EXPECT rather than ASSERT, since a fatal assertion can only be used in a function returning
    // void.
    EXPECT_EQ(platform::fs::GetFileAttributesEx(path, &info), ERROR_SUCCESS);
    archive.size = info.size;
    archive.attributes = info.attributes;
    const std::wstring out = L"C:\\unpacked\\" + platform::Utf8ToWide(id) + L"\\";
    zip::minizipper(path).ExtractAll(out);
    // Every entry is parsed, but `document` keeps only the last in name order; check `entries`
    // when the number of entries matters.
    for (const auto& name : Files(out)) {
      archive.entries.push_back(platform::WideToUtf8(name));
      std::vector<std::uint8_t> bytes;
      EXPECT_EQ(platform::fs::ReadFileBytes(out + name, &bytes), ERROR_SUCCESS);
      archive.document = web::json::value::parse(std::string(bytes.begin(), bytes.end()));
    }
    return archive;
  }

  std::shared_ptr<EventStorage> storage_;
  std::unique_ptr<KillChainBuilder> builder_;
  std::mutex mutex_;
  std::vector<std::string> announced_;
};

}  // namespace VELTA::kill_chain::testing
