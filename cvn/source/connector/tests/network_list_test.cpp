/*
 * Checks the connector's network list from the outside: what it answers for the quarantine and
 * kill chain lists, which errors it raises and which events it sends. The fixture hands the list a
 * quarantine and a notifier that live in memory and shares both with the test body, so a test
 * seeds them, calls the list by name and then reads what they recorded. Kill chain archives are
 * real files written below the agent's data folder, and their archive attribute decides whether
 * they are listed. The last two tests build a whole connector instead, to follow its reference
 * count and to send quarantine requests to a scripted control server.
 */
#include "connector/network_list.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "connector/connector.h"
#include "connector/kill_chain_archive.h"
#include "connector/qb_network_list_itemfile.h"
#include "cvn/source/connector/tests/connector_testing.h"
#include "cvn/source/connector/tests/network_list_testing.h"
#include "dorran/agent_folders.h"
#include "ipcclient/testing/scripted_control_server.h"
#include "platform/base/text.h"
#include "platform/base/testing/host_root_test.h"
#include "tool/system/error.h"

namespace VELTA::CVN::network_list_tests {

using testing::Raised;
using testing::SequenceBytes;
using testing::WindowsFileExists;
using testing::WriteWindowsFile;

// The main service's quarantine as the facade answers it.
class FakeQuarantine : public Facade::Quarantine {
 public:
  // The map is ordered by id, so listings come out ascending by number; the page tests rely on
  // that when they expect -5, 10, 123456789012.
  std::map<std::int64_t, qb::object> objects;
  // The first two hold only the latest call's ids, as each call overwrites them, while asked grows
  // with every FindObject, even one answered as unavailable.
  std::vector<std::int64_t> restored_ids, removed_ids, asked;
  std::wstring restore_destination;
  std::int32_t restore_first = 0, restore_second = 0;
  // False makes RestoreObject report failure. The flag packed_writes differs: GetPackedObject
  // still succeeds and names a path, but no file is put there.
  bool restore_writes = true;
  std::wstring packed_path;
  bool packed_writes = true;
  bool unavailable = false;  // every look-up finds no service

  // The row is filled only when the object is found, so on the other two answers the caller's row
  // keeps what it held.
  Facade::Lookup FindObject(std::int64_t id, qb::object& row) override {
    asked.push_back(id);
    if (unavailable) return Facade::Lookup::kUnavailable;
    const auto found = objects.find(id);
    if (found == objects.end()) return Facade::Lookup::kAbsent;
    row = found->second;
    return Facade::Lookup::kFound;
  }
  bool GetObjectIds(std::vector<std::int64_t>& ids) override {
    for (const auto& [id, row] : objects) ids.push_back(id);
    return true;
  }
  // Selects the half-open window from position to position + count in id order and appends to ids
  // without clearing them. A count of 0 selects nothing here, so a list that passed a request for
  // 0, 0 straight on would not get the full listing the page test expects.
  bool GetObjectIdsPage(std::int32_t position, std::int32_t count,
                        std::vector<std::int64_t>& ids) override {
    std::int32_t index = 0;
    for (const auto& [id, row] : objects) {
      if (index >= position && index < position + count) ids.push_back(id);
      ++index;
    }
    return true;
  }
  bool RestoreObjects(const std::vector<std::int64_t>& ids) override {
    restored_ids = ids;
    return true;
  }
  bool RemoveObjects(const std::vector<std::int64_t>& ids) override {
    removed_ids = ids;
    return true;
  }
  // The arguments are recorded before anything can fail. An empty restore_destination therefore
  // proves that the list never asked for a restore, which the test with a path as object name
  // uses.
  bool RestoreObject(std::int64_t id, const std::wstring& destination, std::int32_t first,
                     std::int32_t second, std::wstring& restored_path) override {
    restore_destination = destination;
    restore_first = first;
    restore_second = second;
    if (!restore_writes || objects.count(id) == 0) return false;
    WriteWindowsFile(destination, SequenceBytes(16, 0x61));
    restored_path = destination;
    return true;
  }
  bool GetPackedObject(std::int64_t id, std::wstring& path) override {
    if (objects.count(id) == 0) return false;
    path = packed_path;
    if (packed_writes) WriteWindowsFile(path, SequenceBytes(9, 0x70));
    return true;
  }
};

// Keeps only what goes through SendEvent. The other notifications are dropped, so an empty events
// vector says nothing about them.
class RecordingNotifier : public Facade::ApplicationEventNotifier {
 public:
  struct Event {
    std::wstring type;
    std::wstring list;
    std::vector<std::wstring> ids;
  };
  std::vector<Event> events;

  void SettingsChange(const std::wstring&) override {}
  // Copies the parameters into plain strings, because the method owns params and they go away when
  // it returns. The ids are cast to strings without a type check, so this notifier suits only
  // events that carry ListName and an array of strings in ListItemsIds.
  void SendEvent(const std::wstring& type, QVSTD::AutoPtr<QVPAR::Params> params) override {
    Event event{type, {}, {}};
    QVSTD::AutoPtr<QVPAR::StringValue> list;
    QVPAR::GetValue(params.get(), L"ListName", list.out());
    event.list = list->GetValue();
    QVSTD::AutoPtr<QVPAR::ArrayValue> ids;
    QVPAR::GetValue(params.get(), L"ListItemsIds", ids.out());
    for (std::size_t i = 0; i < ids->GetSize(); ++i) {
      QVSTD::AutoPtr<QVPAR::Value> id;
      ids->GetAt(i, id.out());
      event.ids.push_back(static_cast<QVPAR::StringValue*>(id.get())->GetValue());
    }
    events.push_back(std::move(event));
  }
  void TaskStateChange(const std::wstring&, long, QVPAR::Params*,
                       const QVSTD::precise_time_t&) override {}
  void TaskCompletionChange(const std::wstring&, long, const QVSTD::precise_time_t&) override {}
};

// Stands for the connector: counts the references the list forwards.
class CountingOwner : public QVSTD::QVBaseQI {
 public:
  long AddRef() override { return ++count; }
  long Release() override { return --count; }
  bool QueryInterface(const char*, void** object) override {
    *object = nullptr;
    return false;
  }
  // Starts at one for the fixture's own reference. Release never deletes, so the object can be a
  // plain member, and a count back at one after a test shows that the list gave back what it took.
  long count = 1;
};

// Copies the strings and then frees the array together with them, so the caller must not touch ids
// afterwards.
std::vector<std::wstring> Take(wchar_t** ids, std::size_t count) {
  std::vector<std::wstring> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(ids[i]);
  QVSTD_FreeArrayWSTR(ids, count);
  return out;
}

class NetworkListTest : public platform::testing::HostRootTest {
 protected:
  // The base class is set up first and torn down last, so the list exists only while the host root
  // does. The owner is a member declared before the list and outlives it in any case.
  void SetUp() override {
    HostRootTest::SetUp();
    quarantine_ = std::make_shared<FakeQuarantine>();
    notifier_ = std::make_shared<RecordingNotifier>();
    list_ = std::make_unique<NetworkList>(owner_, TracerProvider(), quarantine_, notifier_);
    detects_ = Agents::GetAgentDataFolder() + L"Data\\killchain\\detects\\";
  }
  void TearDown() override {
    list_.reset();
    HostRootTest::TearDown();
  }

  std::vector<std::wstring> Page(const wchar_t* list, std::int32_t position, std::int32_t count) {
    wchar_t** ids = nullptr;
    // Starts at a wrong value, so that a list which leaves the count unwritten cannot pass for one
    // that answered an empty page.
    std::size_t size = 99;
    list_->GetItemsList(list, position, count, &ids, &size);
    return Take(ids, size);
  }
  // Writes an archive and then sets its state through the attribute: archive bit cleared means
  // published, bit set means not yet published. Both cases are set explicitly, so the attributes a
  // new file happens to get do not matter. The name is widened character by character, which suits
  // ASCII names only.
  void Archive(const std::string& name, const std::vector<std::uint8_t>& bytes, bool published) {
    const std::wstring path = detects_ + std::wstring(name.begin(), name.end());
    WriteWindowsFile(path, bytes);
    const DWORD attributes = platform::fs::GetFileAttributes(path);
    platform::fs::SetFileAttributes(path, published
                                              ? attributes & ~platform::fs::FILE_ATTRIBUTE_ARCHIVE
                                              : attributes | platform::fs::FILE_ATTRIBUTE_ARCHIVE);
  }
  static qb::object Row(std::int32_t status) {
    qb::object row;
    row.name = L"evil.exe";
    row.path = L"C:\\Users\\u\\";
    row.virname = L"Trojan.X";
    row.user = L"u";
    // Reaches above 32 bits on purpose: the item must show 1700000000, what is left once the
    // 0x100000000 part is cut off.
    row.time = 0x100000000LL + 1700000000LL;
    row.size = 4096;
    row.status = status;
    return row;
  }

  CountingOwner owner_;
  std::shared_ptr<FakeQuarantine> quarantine_;
  std::shared_ptr<RecordingNotifier> notifier_;
  std::unique_ptr<NetworkList> list_;
  std::wstring detects_;
};

TEST_F(NetworkListTest, QuarantineItemCarriesTheElevenValuesInOrder) {
  quarantine_->objects[42] = Row(7);
  // Taken before the call as a lower bound, since the item's check date is the time of the request
  // and cannot be compared with a fixed number.
  const std::int64_t before = QVSTD_GetPreciseTime().seconds;
  QVSTD::AutoPtr<QVPAR::Params> item;
  list_->GetItem(L"quarantine", L"42", item.out());
  ASSERT_TRUE(item);
  std::size_t count = 0;
  wchar_t** names = nullptr;
  item->GetNames(&count, &names);
  EXPECT_EQ(
      Take(names, count),
      (std::vector<std::wstring>{L"ListItemId", L"szFileTitle", L"iObjStatus", L"Q&B: StoreTime",
                                 L"VirusName", L"Q&B: ObjSize", L"szRestorePath", L"szUser",
                                 L"szDescription", L"Q&B: sz_LastCheckBaseDate", L"SentToQVDate"}));
  auto text = [&](const wchar_t* name) {
    QVSTD::AutoPtr<QVPAR::StringValue> value;
    QVPAR::GetValue(item.get(), name, value.out());
    return std::wstring(value->GetValue());
  };
  // Reads integers and date-times alike as 64-bit numbers, so one helper serves the status, the
  // size and the three times.
  auto number = [&](const wchar_t* name) {
    QVSTD::AutoPtr<QVPAR::Value> value;
    item->GetValue(name, value.out());
    if (value->GetType() == QVPAR::INT_T) {
      return static_cast<std::int64_t>(static_cast<QVPAR::IntValue*>(value.get())->GetValue());
    }
    EXPECT_EQ(value->GetType(), QVPAR::DATE_TIME_T) << name;
    return static_cast<std::int64_t>(static_cast<QVPAR::DateTimeValue*>(value.get())->GetValue());
  };
  EXPECT_EQ(text(L"ListItemId"), L"42");
  EXPECT_EQ(text(L"szFileTitle"), L"evil.exe");
  EXPECT_EQ(number(L"iObjStatus"), 3);
  EXPECT_EQ(number(L"Q&B: StoreTime"), 1700000000);  // the low 32 bits
  EXPECT_EQ(text(L"VirusName"), L"Trojan.X");
  EXPECT_EQ(number(L"Q&B: ObjSize"), 4096);
  EXPECT_EQ(text(L"szRestorePath"), L"C:\\Users\\u\\");
  EXPECT_EQ(text(L"szUser"), L"u");
  EXPECT_EQ(text(L"szDescription"), L"Detected by Sandbox");
  EXPECT_GE(number(L"Q&B: sz_LastCheckBaseDate"), before);
  EXPECT_EQ(number(L"SentToQVDate"), number(L"Q&B: sz_LastCheckBaseDate"));
  EXPECT_TRUE(notifier_->events.empty());
}

// The values 2 to 6 stay as they are, 7 becomes 3, and the neighbours outside that range, 0, 1, 8
// and -1, become 1. The item test leans on the same rule when its row of status 7 shows as 3.
TEST_F(NetworkListTest, ObjectStatusConversion) {
  const std::pair<std::int32_t, std::int32_t> cases[] = {{2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6},
                                                         {7, 3}, {0, 1}, {1, 1}, {8, 1}, {-1, 1}};
  for (const auto& [status, expected] : cases) {
    EXPECT_EQ(NetworkListObjectStatus(status), expected) << status;
  }
}

// The list name matches without case, but the event carries the spelling Quarantine. The id goes
// back as the caller wrote it, x17, and not as the 0 it was parsed to, so the receiver can
// recognise its own item.
TEST_F(NetworkListTest, AnAbsentQuarantineItemIsReportedDeleted) {
  QVSTD::AutoPtr<QVPAR::Params> item;
  list_->GetItem(L"QUARANTINE", L"x17", item.out());
  EXPECT_FALSE(item);
  ASSERT_EQ(quarantine_->asked, (std::vector<std::int64_t>{0}));  // a letter first parses to 0
  ASSERT_EQ(notifier_->events.size(), 1u);
  EXPECT_EQ(notifier_->events[0].type, L"NLST: ItemDeleted");
  EXPECT_EQ(notifier_->events[0].list, L"Quarantine");
  EXPECT_EQ(notifier_->events[0].ids, (std::vector<std::wstring>{L"x17"}));

  // No ids means no event, so the count stays at one; the two ids below travel together in a
  // single event.
  list_->SendItemsDeleted(L"Quarantine", {});
  EXPECT_EQ(notifier_->events.size(), 1u);
  list_->SendItemsDeleted(L"KillChain", {L"a", L"b"});
  EXPECT_EQ(notifier_->events.back().ids, (std::vector<std::wstring>{L"a", L"b"}));
}

// A service that does not answer is no proof that the object is gone: the
// server keeps its item and hears of the failure.
TEST_F(NetworkListTest, AnUnavailableQuarantineItemIsNotReportedDeleted) {
  // The object does exist, so the outage alone can be the cause of the error. With an absent
  // object the list would return quietly and send the deleted event instead.
  quarantine_->objects[17] = Row(1);
  quarantine_->unavailable = true;
  QVSTD::AutoPtr<QVPAR::Params> item;
  testing::ExpectSdkError([&] { list_->GetItem(L"Quarantine", L"17", item.out()); }, 1184, "");
  EXPECT_FALSE(item);
  EXPECT_TRUE(notifier_->events.empty());
}

TEST_F(NetworkListTest, QuarantinePagesAreDecimalIds) {
  quarantine_->objects[-5] = Row(4);
  quarantine_->objects[10] = Row(4);
  // Does not fit in 32 bits, so an id cut short on its way to text would show.
  quarantine_->objects[123456789012LL] = Row(4);
  EXPECT_EQ(Page(L"Quarantine", 0, 0), (std::vector<std::wstring>{L"-5", L"10", L"123456789012"}));
  EXPECT_EQ(Page(L"Quarantine", 1, 1), (std::vector<std::wstring>{L"10"}));
  EXPECT_TRUE(Page(L"Elsewhere", 0, 0).empty());
}

TEST_F(NetworkListTest, KillChainPagesCountOverThePublishedArchives) {
  for (int i = 0; i < 7; ++i) Archive("d" + std::to_string(i) + ".zip", SequenceBytes(3), true);
  Archive("hidden.zip", SequenceBytes(3), false);
  std::vector<std::wstring> all = Page(L"killchain", 0, 0);
  // The order of the archives is not assumed: the pages below are compared with positions in this
  // full listing.
  ASSERT_EQ(all.size(), 7u);
  EXPECT_EQ(std::count(all.begin(), all.end(), L"hidden"), 0);
  // Ten are asked for from position 5, but only two of the seven are left, so the page is cut to
  // entries 5 and 6.
  EXPECT_EQ(Page(L"KILLCHAIN", 5, 10), (std::vector<std::wstring>{all[5], all[6]}));
  // A count of 0 gives the whole list at position 0 but nothing further on. A position just past
  // the end and a negative count also give an empty page rather than an error.
  EXPECT_TRUE(Page(L"KillChain", 5, 0).empty());
  EXPECT_TRUE(Page(L"KillChain", 7, 3).empty());
  EXPECT_TRUE(Page(L"KillChain", 2, -1).empty());
}

TEST_F(NetworkListTest, KillChainItemIsTheWholeArchiveEvenBeforePublication) {
  const std::vector<std::uint8_t> content = SequenceBytes(300, 7);
  // Not published, so a listing would leave it out, yet a request by id must still deliver it.
  Archive("fresh.zip", content, false);
  QVSTD::AutoPtr<QVPAR::Params> item;
  list_->GetItem(L"KillChain", L"fresh", item.out());
  ASSERT_TRUE(item);
  QVSTD::AutoPtr<QVPAR::BinaryValue> data;
  QVPAR::GetValue(item.get(), L"BinaryData", data.out());
  const auto* bytes = static_cast<const std::uint8_t*>(data->GetValue());
  EXPECT_EQ(std::vector<std::uint8_t>(bytes, bytes + data->GetSize()), content);

  QVSTD::AutoPtr<QVPAR::Params> none;
  EXPECT_EQ(Raised([&] { list_->GetItem(L"KillChain", L"missing", none.out()); }).code, 1186);
  // List names ignore case, archive ids do not: Fresh must not find fresh.zip.
  EXPECT_EQ(Raised([&] { list_->GetItem(L"KillChain", L"Fresh", none.out()); }).code, 1186);
}

TEST_F(NetworkListTest, UnknownListsGiveNothingAndRaiseNothing) {
  QVSTD::AutoPtr<QVPAR::Params> item;
  list_->GetItem(L"Backup", L"1", item.out());
  EXPECT_FALSE(item);
  list_->DoAction(L"Backup", L"NLAction: Delete", nullptr, 0);
  QVCONN::NetworkListItemsFile* file = nullptr;
  // KillChain is a known list, but requests for files leave the pointer null for it and raise
  // nothing.
  list_->GetItemFile(L"KillChain", L"1", &file);
  list_->GetItemPackedFile(L"KillChain", L"1", &file);
  EXPECT_EQ(file, nullptr);
  EXPECT_TRUE(quarantine_->asked.empty());
  EXPECT_TRUE(quarantine_->removed_ids.empty());
}

TEST_F(NetworkListTest, NullOutPointersRaiseTheSdkErrorNamingThem) {
  std::size_t count = 0;
  wchar_t** ids = nullptr;
  const std::pair<std::function<void()>, const char*> cases[] = {
      {[&] { list_->GetItem(L"Quarantine", L"1", nullptr); }, "ppParams"},
      {[&] { list_->GetItemsList(L"Quarantine", 0, 0, nullptr, &count); }, "ppIds"},
      {[&] { list_->GetItemsList(L"Quarantine", 0, 0, &ids, nullptr); }, "pCount"},
      {[&] { list_->GetItemFile(L"Quarantine", L"1", nullptr); }, "ppFile"},
      {[&] { list_->GetItemPackedFile(L"Quarantine", L"1", nullptr); }, "ppFile"},
  };
  for (const auto& [call, argument] : cases) {
    const auto raised = Raised(call);
    EXPECT_EQ(raised.code, 1187) << argument;
    EXPECT_EQ(raised.argument, argument);
  }
  // The quarantine saw no look-up, so GetItem has to refuse the null pointer before it asks for
  // the object.
  EXPECT_TRUE(quarantine_->asked.empty());
}

TEST_F(NetworkListTest, ActionsMatchTheirNamesWithoutCase) {
  const wchar_t* ids[] = {L"3", L"1", L"abc"};
  list_->DoAction(L"Quarantine", L"nlaction: delete", ids, 3);
  // The ids keep the caller's order, and abc is passed on as 0 rather than dropped.
  EXPECT_EQ(quarantine_->removed_ids, (std::vector<std::int64_t>{3, 1, 0}));
  list_->DoAction(L"Quarantine", L"NLAction: Restore", ids, 2);
  EXPECT_EQ(quarantine_->restored_ids, (std::vector<std::int64_t>{3, 1}));
  // Cleared so that the next check can tell whether the bare name Delete did anything. That name
  // is ignored without an error, whereas NLAction: Scan raises one.
  quarantine_->removed_ids.clear();
  list_->DoAction(L"Quarantine", L"Delete", ids, 3);
  EXPECT_TRUE(quarantine_->removed_ids.empty());
  const auto scan = Raised([&] { list_->DoAction(L"Quarantine", L"NLAction: Scan", ids, 1); });
  EXPECT_EQ(scan.code, 1194);
  EXPECT_EQ(scan.module, "QVSTD");
  EXPECT_TRUE(notifier_->events.empty());
}

TEST_F(NetworkListTest, ItemFileIsTheRestoredObjectScrambledAndOnlyTheCallerHoldsIt) {
  quarantine_->objects[9] = Row(4);
  QVCONN::NetworkListItemsFile* file = nullptr;
  list_->GetItemFile(L"Quarantine", L"9", &file);
  ASSERT_NE(file, nullptr);
  // Restored into a folder of the request's own under the agent's Temp.
  const std::wstring destination = quarantine_->restore_destination;
  const std::wstring temp = Agents::GetAgentDataFolder() + L"Temp\\item-";
  ASSERT_EQ(destination.rfind(temp, 0), 0u) << platform::WideToUtf8(destination);
  // The separator and evil.exe make nine characters; cutting them off leaves the folder made for
  // this request.
  EXPECT_EQ(destination.substr(destination.size() - 9), L"\\evil.exe");
  const std::wstring folder = destination.substr(0, destination.size() - 9);
  // Not taken from the row's status, though that is 4 too: the scripted server test has a row of
  // status 5 and still finds 4 twice in the request.
  EXPECT_EQ(quarantine_->restore_first, 4);
  EXPECT_EQ(quarantine_->restore_second, 4);
  std::uint8_t buffer[16] = {};
  std::int32_t written = 0;
  EXPECT_EQ(file->GetFileChunk(0, buffer, 16, &written), 0);
  ASSERT_EQ(written, 16);
  EXPECT_EQ(buffer[0], 0x61 ^ QB::kItemFileScrambleKey[0]);
  // The byte at offset 9 is 0x61 + 9 = 0x6a before scrambling and meets key element 1, as it does
  // with a key that starts again after eight bytes.
  EXPECT_EQ(buffer[9], (0x61 + 9) ^ QB::kItemFileScrambleKey[1]);
  // A result of 0 shows that the caller held the only reference. This release is also what removes
  // the restored file and its folder, so the checks for both must come after it.
  EXPECT_EQ(file->Release(), 0);
  EXPECT_FALSE(WindowsFileExists(destination));
  EXPECT_FALSE(platform::fs::PathExists(folder));
  EXPECT_EQ(owner_.count, 1);
}

// Two objects of one name downloaded at once: each has its own file, and
// neither download disturbs the other.
TEST_F(NetworkListTest, SameNamedObjectsAreRestoredApart) {
  quarantine_->objects[9] = Row(4);
  quarantine_->objects[10] = Row(4);
  QVCONN::NetworkListItemsFile* first = nullptr;
  list_->GetItemFile(L"Quarantine", L"9", &first);
  ASSERT_NE(first, nullptr);
  // Has to be copied before the second request, because the quarantine keeps only the latest
  // destination.
  const std::wstring first_path = quarantine_->restore_destination;
  QVCONN::NetworkListItemsFile* second = nullptr;
  list_->GetItemFile(L"Quarantine", L"10", &second);
  ASSERT_NE(second, nullptr);
  const std::wstring second_path = quarantine_->restore_destination;
  EXPECT_NE(first_path, second_path);
  // The second file is released while the first is still open; the first must stay on disk and
  // remain readable to its end.
  EXPECT_EQ(second->Release(), 0);
  EXPECT_TRUE(WindowsFileExists(first_path));
  std::uint8_t buffer[16] = {};
  std::int32_t written = 0;
  EXPECT_EQ(first->GetFileChunk(0, buffer, 16, &written), 0);
  EXPECT_EQ(written, 16);
  EXPECT_EQ(first->Release(), 0);
  EXPECT_FALSE(WindowsFileExists(first_path));
}

// An object name that is a path makes no file anywhere.
TEST_F(NetworkListTest, AnObjectNameThatIsAPathIsRefused) {
  // The row is present and a restore would succeed, so the refusal can come only from the name.
  qb::object row = Row(4);
  row.name = L"..\\..\\evil.exe";
  quarantine_->objects[9] = row;
  QVCONN::NetworkListItemsFile* file = nullptr;
  EXPECT_EQ(Raised([&] { list_->GetItemFile(L"Quarantine", L"9", &file); }).code, 1186);
  EXPECT_TRUE(quarantine_->restore_destination.empty());
}

TEST_F(NetworkListTest, PackedFileLeavesUnscrambled) {
  quarantine_->objects[9] = Row(4);
  quarantine_->packed_path = L"C:\\ProgramData\\Temp\\packed.bin";
  QVCONN::NetworkListItemsFile* file = nullptr;
  list_->GetItemPackedFile(L"Quarantine", L"9", &file);
  ASSERT_NE(file, nullptr);
  std::uint8_t buffer[16] = {};
  std::int32_t written = 0;
  // Asks for 16 bytes of a 9-byte file: the call succeeds and written tells how many bytes of the
  // buffer count.
  EXPECT_EQ(file->GetFileChunk(0, buffer, 16, &written), 0);
  EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + written), SequenceBytes(9, 0x70));
  EXPECT_EQ(file->Release(), 0);
  EXPECT_FALSE(WindowsFileExists(quarantine_->packed_path));
}

TEST_F(NetworkListTest, FileRequestFailuresRaiseItemNotFound) {
  QVCONN::NetworkListItemsFile* file = nullptr;
  EXPECT_EQ(Raised([&] { list_->GetItemFile(L"Quarantine", L"9", &file); }).code, 1186);
  EXPECT_EQ(Raised([&] { list_->GetItemPackedFile(L"Quarantine", L"9", &file); }).code, 1186);
  quarantine_->objects[9] = Row(4);
  quarantine_->restore_writes = false;
  EXPECT_EQ(Raised([&] { list_->GetItemFile(L"Quarantine", L"9", &file); }).code, 1186);
  // The service names a packed file that is not there: the open fails.
  quarantine_->packed_path = L"C:\\ProgramData\\Temp\\packed.bin";
  quarantine_->packed_writes = false;
  testing::ScopedCapture capture;
  // A list of its own, built once the capture exists, because the fixture's list received its
  // tracer provider earlier, in SetUp.
  NetworkList logged(owner_, TracerProvider(), quarantine_, notifier_);
  EXPECT_EQ(Raised([&] { logged.GetItemPackedFile(L"Quarantine", L"9", &file); }).code, 1186);
  EXPECT_EQ(capture.sink().count("200 NetworkList::GetItemPackedFile: failed "), 1u);
  // The same variable went through all four failing calls and must still be null.
  EXPECT_EQ(file, nullptr);
}

TEST_F(NetworkListTest, ArchiveFolderIdsAndPublication) {
  EXPECT_EQ(kill_chain::archive::folder::IdOf("abc.zip"), "abc");
  // The id ends where .zip begins, whatever follows it. The match is case-sensitive, so abc.ZIP
  // above all stays whole.
  EXPECT_EQ(kill_chain::archive::folder::IdOf("abc.zip.1"), "abc");
  EXPECT_EQ(kill_chain::archive::folder::IdOf("abc.ZIP"), "abc.ZIP");
  EXPECT_TRUE(kill_chain::archive::folder().list().empty());  // no folder yet

  Archive("abc.zip", SequenceBytes(5), false);
  Archive("abc.zip.1", SequenceBytes(6), true);
  EXPECT_EQ(kill_chain::archive::folder().list(), (std::vector<std::string>{"abc"}));
  // Two files share the id abc, of 5 and 6 bytes, and either may be the one measured.
  EXPECT_EQ(kill_chain::archive::size("abc") == 5 || kill_chain::archive::size("abc") == 6, true);

  kill_chain::archive::publish("abc");
  // Publishing cleared the bit on abc.zip, so both files are listed now. The listing has one entry
  // for each file and does not merge equal ids.
  EXPECT_EQ(kill_chain::archive::folder().list(), (std::vector<std::string>{"abc", "abc"}));
  const std::wstring path = detects_ + L"abc.zip";
  EXPECT_EQ(platform::fs::GetFileAttributes(path) & platform::fs::FILE_ATTRIBUTE_ARCHIVE, 0u);
  kill_chain::archive::publish("abc");  // already published: nothing written

  // Caught by hand because both the error code and the text are checked. Reading an unknown id,
  // below, raises a type of its own instead.
  try {
    kill_chain::archive::publish("missing");
    FAIL() << "published a missing archive";
  } catch (const error::win32exception& failure) {
    EXPECT_EQ(failure.code(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_NE(std::string(failure.what()).find("cannot get file attributes"), std::string::npos);
  }
  EXPECT_THROW(kill_chain::archive::read("nothing"), kill_chain::archive::not_found);
}

TEST_F(NetworkListTest, TheConnectorHandsOutOneListForThreeNamesAndTheGuiCalls) {
  auto* connector = new QVSTD::RcClassImpl<Connector>(TracerProvider(), 20);
  void* first = nullptr;
  void* second = nullptr;
  void* third = nullptr;
  ASSERT_TRUE(connector->QueryInterface("QVCONN::NetworkList", &first));
  ASSERT_TRUE(connector->QueryInterface("QVCONN::NetworkList2", &second));
  ASSERT_TRUE(connector->QueryInterface("QVCONN::NetworkList3", &third));
  EXPECT_EQ(first, second);
  EXPECT_EQ(second, third);
  void* calls = nullptr;
  ASSERT_TRUE(connector->QueryInterface("QVCONN::AppGuiCalls", &calls));
  EXPECT_NE(calls, nullptr);
  // One reference from the creation and one from each of the four successful queries.
  EXPECT_EQ(connector->reference_count(), 5);
  // The list's reference counting is the connector's.
  auto* list = static_cast<QVCONN::NetworkList3*>(third);
  void* again = nullptr;
  EXPECT_TRUE(list->QueryInterface("QVCONN::Connector", &again));
  EXPECT_EQ(again, static_cast<QVCONN::Connector*>(connector));
  // Two releases through the list, one for third and one for again, take the shared count from 6
  // to 4. The three that follow leave 1, which the connector's own release brings to 0.
  list->Release();
  list->Release();
  static_cast<QVCONN::NetworkList3*>(second)->Release();
  static_cast<QVCONN::NetworkList3*>(first)->Release();
  static_cast<QVCONN::AppGuiCalls*>(calls)->Release();
  EXPECT_EQ(connector->Release(), 0);
}

// The list over the real product connection, against a scripted control server.
TEST_F(NetworkListTest, QuarantineRequestsReachTheMainServiceThroughTheFacade) {
  namespace cr = VELTA::ControlRpc;
  // Declared ahead of the connector and destroyed after its last release, so the connection has a
  // server for as long as the connector lives.
  VELTA::testing::ScriptedControlServer server;
  auto* connector = new QVSTD::RcClassImpl<Connector>(TracerProvider(), 20);
  void* found = nullptr;
  ASSERT_TRUE(connector->QueryInterface("QVCONN::NetworkList3", &found));
  auto* list = static_cast<QVCONN::NetworkList3*>(found);

  cr::Out<40> rows;
  rows.rows.push_back(cr::QbRpcRow{});
  rows.rows.back().id = 77;
  rows.rows.back().name = L"sample.doc";
  rows.rows.back().status = 5;
  rows.rows.back().size = 12;
  server.Answer<40>(0, rows);
  QVSTD::AutoPtr<QVPAR::Params> item;
  list->GetItem(L"Quarantine", L"77", item.out());
  ASSERT_TRUE(item);
  QVSTD::AutoPtr<QVPAR::IntValue> status;
  QVPAR::GetValue(item.get(), L"iObjStatus", status.out());
  EXPECT_EQ(status->GetValue(), 5);

  // The service restores the object where it is asked to and names the file.
  // The service restores where it is asked (a folder of the request's own).
  std::wstring destination;
  std::mutex asked;
  // The scripted server only answers, so this callback does the restoring. It finds the
  // destination among the string fields by its ending, the 11 characters of \sample.doc, and
  // requires something in front of them. It must be in place before GetItemFile, which opens the
  // file after the answer.
  server.OnCall([&](const VELTA::testing::RecordedCall& call) {
    if (call.procedure != 47) return;
    for (const auto& field : call.fields) {
      if (const auto* text = std::get_if<std::wstring>(&field)) {
        if (text->size() > 11 && text->substr(text->size() - 11) == L"\\sample.doc") {
          std::lock_guard lock(asked);
          destination = *text;
          WriteWindowsFile(destination, SequenceBytes(12));
        }
      }
    }
  });
  // The answer names restored, and the test writes no file of that name. The file can be opened
  // only where the request asked for it to be put.
  server.Answer<47>(0, cr::Out<47>{L"restored"});
  QVCONN::NetworkListItemsFile* file = nullptr;
  list->GetItemFile(L"Quarantine", L"77", &file);
  ASSERT_NE(file, nullptr);
  const auto calls = server.calls();
  const auto restore = std::find_if(calls.begin(), calls.end(),
                                    [](const auto& call) { return call.procedure == 47; });
  ASSERT_NE(restore, calls.end());
  // The id must arrive as a 64-bit value in the second field; a field of another type would not
  // compare equal.
  EXPECT_EQ(restore->fields.at(1), VELTA::testing::Field(std::int64_t{77}))
      << VELTA::testing::FormatCall(*restore);
  EXPECT_NE(
      std::find(restore->fields.begin(), restore->fields.end(), VELTA::testing::Field(destination)),
      restore->fields.end());
  EXPECT_EQ(std::count(restore->fields.begin(), restore->fields.end(),
                       VELTA::testing::Field(std::int64_t{4})),
            2);
  EXPECT_EQ(file->Release(), 0);
  EXPECT_FALSE(WindowsFileExists(destination));

  list->Release();
  EXPECT_EQ(connector->Release(), 0);
}

}  // namespace VELTA::CVN::network_list_tests
