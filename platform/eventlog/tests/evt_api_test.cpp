// The query API: a classic record and a manifest event written through ETW
// read back as values, as XML and as formatted messages; metadata of the
// installed publishers; the codes of refused queries.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <mutex>
#include <thread>

#include "platform/base/text.h"
#include "platform/base/time.h"
#include "platform/etw/etw.h"
#include "platform/etw/tdh.h"
#include "platform/etw/test_control.h"
#include "platform/etw/writer.h"
#include "platform/eventlog/channel_sink.h"
#include "platform/eventlog/host.h"
#include "platform/eventlog/store.h"
#include "platform/eventlog/test_control.h"
#include "platform/eventlog/tests/eventlog_fixture.h"
#include "platform/security/sid.h"

namespace platform::eventlog {
namespace {

using EvtApiTest = testing::EventLogTest;
using testing::kTestChannel;
using testing::kTestProvider;

std::u16string Str(const EVT_VARIANT& v) {
  EXPECT_EQ(v.Type, static_cast<DWORD>(EvtVarTypeString));
  // A value of another type gives an empty text, as its union member would not be a string
  // pointer.
  return v.Type == EvtVarTypeString ? std::u16string(v.StringVal) : u"";
}

// Writes event 100 of the test provider through ETW and waits until it is stored.
void WriteManifestEvent(const std::u16string& user, std::uint32_t logon_type) {
  REGHANDLE reg = 0;
  ASSERT_EQ(EventRegister(&kTestProvider, nullptr, nullptr, &reg), 0u);
  // The descriptor has to agree with the test provider's manifest: id and version pick the event
  // and its template, and channel 16 is Operational.
  EVENT_DESCRIPTOR d{};
  d.Id = 100;
  d.Version = 1;
  d.Channel = 16;
  d.Level = 4;
  d.Task = 7;
  d.Keyword = 0x4;
  // A data descriptor holds an address and a size, not a copy, so the text, the number and the SID
  // must stay alive until EventWrite returns.
  std::u16string text = user;
  const auto sid = security::SidToBinary(security::LocalSystemSid());
  EVENT_DATA_DESCRIPTOR data[3];
  // The size is in bytes and includes the terminator: "alice" gives (5 + 1) * 2 = 12.
  EventDataDescCreate(&data[0], text.c_str(), static_cast<ULONG>((text.size() + 1) * 2));
  EventDataDescCreate(&data[1], &logon_type, 4);
  EventDataDescCreate(&data[2], sid.data(), static_cast<ULONG>(sid.size()));
  ASSERT_EQ(EventWrite(reg, &d, 3, data), 0u);
  // An event of a channel nobody enabled stays out of the log.
  d.Id = 101;
  d.Version = 0;
  d.Channel = 17;
  // The writer is told of success even though the event is not kept; whether a channel is enabled
  // does not show in the return code.
  ASSERT_EQ(EventWrite(reg, &d, 0, nullptr), 0u);
  // Storing happens on another thread, so a count or query made before this wait could miss the
  // event.
  ASSERT_TRUE(DrainChannelEvents(std::chrono::seconds(10)));
  EXPECT_EQ(EventUnregister(reg), 0u);
}

TEST_F(EvtApiTest, AManifestEventWrittenThroughEtwReadsBackAsValuesXmlAndMessage) {
  WriteManifestEvent(u"alice", 2);
  EXPECT_EQ(Store::Current()->Count(u"Velta-Test-Provider/Debug"), 0u);
  auto events = QueryAll(kTestChannel, EvtQueryForwardDirection);
  ASSERT_EQ(events.size(), 1u);
  std::vector<std::uint8_t> storage;
  auto sys = RenderValues(events[0], EvtRenderContextSystem, &storage);
  // A system rendering has one slot for each property, present or not, which is why the EvtSystem
  // ids can serve as indexes below.
  ASSERT_EQ(sys.size(), static_cast<std::size_t>(EvtSystemPropertyIdEND));
  EXPECT_EQ(Str(sys[EvtSystemProviderName]), u"Velta-Test-Provider");
  ASSERT_EQ(sys[EvtSystemProviderGuid].Type, static_cast<DWORD>(EvtVarTypeGuid));
  EXPECT_EQ(*sys[EvtSystemProviderGuid].GuidVal, kTestProvider);
  EXPECT_EQ(sys[EvtSystemEventID].UInt16Val, 100);
  // Qualifiers exist for classic events only; a manifest event has the slot, with the null type.
  EXPECT_EQ(sys[EvtSystemQualifiers].Type, static_cast<DWORD>(EvtVarTypeNull));
  EXPECT_EQ(sys[EvtSystemLevel].ByteVal, 4);
  EXPECT_EQ(sys[EvtSystemTask].UInt16Val, 7);
  EXPECT_EQ(sys[EvtSystemKeywords].UInt64Val, 0x4u);
  // Record numbers start at 1 in each new store, and the event sent to channel 17 used none here.
  EXPECT_EQ(sys[EvtSystemEventRecordId].UInt64Val, 1u);
  EXPECT_EQ(sys[EvtSystemProcessID].UInt32Val, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(Str(sys[EvtSystemChannel]), u"Velta-Test-Provider/Operational");
  EXPECT_EQ(sys[EvtSystemVersion].ByteVal, 1);
  // Every pointer of the rendering stays inside the caller's buffer.
  for (const auto& v : sys) {
    if (v.Type == EvtVarTypeString || v.Type == EvtVarTypeGuid) {
      // GuidVal shares the union with StringVal, so reading the pointer through StringVal serves
      // both types.
      EXPECT_GE(reinterpret_cast<const std::uint8_t*>(v.StringVal), storage.data());
      EXPECT_LT(reinterpret_cast<const std::uint8_t*>(v.StringVal),
                storage.data() + storage.size());
    }
  }

  // This call refills storage, so the pointers in sys are dead from here on.
  auto user = RenderValues(events[0], EvtRenderContextUser, &storage);
  ASSERT_EQ(user.size(), 3u);
  EXPECT_EQ(Str(user[0]), u"alice");
  EXPECT_EQ(user[1].Type, static_cast<DWORD>(EvtVarTypeUInt32));
  EXPECT_EQ(user[1].UInt32Val, 2u);
  ASSERT_EQ(user[2].Type, static_cast<DWORD>(EvtVarTypeSid));
  security::Sid sid;
  // A SID with one sub-authority takes 8 + 4 = 12 bytes.
  ASSERT_EQ(security::SidFromBinary(static_cast<const BYTE*>(user[2].SidVal), 12, &sid), 0u);
  EXPECT_EQ(sid, security::LocalSystemSid());

  const std::u16string xml = RenderXml(events[0]);
  // The expected piece stops at the opening quote of SystemTime, because the time of writing
  // differs from run to run.
  EXPECT_NE(xml.find(u"<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'>"
                     u"<System><Provider Name='Velta-Test-Provider' "
                     u"Guid='{5A1F0C3E-2B7D-4E8A-9C61-0D4B7E2F9A13}'/><EventID>100</EventID>"
                     u"<Version>1</Version><Level>4</Level><Task>7</Task><Opcode>0</Opcode>"
                     u"<Keywords>0x4</Keywords><TimeCreated SystemTime='"),
            std::u16string::npos);
  EXPECT_NE(xml.find(u"<EventRecordID>1</EventRecordID>"), std::u16string::npos);
  EXPECT_NE(xml.find(u"<Channel>Velta-Test-Provider/Operational</Channel>"), std::u16string::npos);
  EXPECT_NE(xml.find(u"<EventData><Data Name='UserName'>alice</Data><Data Name='LogonType'>2"
                     u"</Data><Data Name='UserSid'>S-1-5-18</Data></EventData></Event>"),
            std::u16string::npos);

  EVT_HANDLE publisher = EvtOpenPublisherMetadata(nullptr, L"Velta-Test-Provider", nullptr, 0, 0);
  ASSERT_NE(publisher, nullptr);
  DWORD used = 0;
  // EvtFormatMessage reports its size in characters, unlike EvtRender, so used is not halved for
  // the string below.
  EXPECT_FALSE(EvtFormatMessage(publisher, events[0], 0, 0, nullptr, EvtFormatMessageEvent, 0,
                                nullptr, &used));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  std::u16string message(used, u'\0');
  ASSERT_TRUE(EvtFormatMessage(publisher, events[0], 0, 0, nullptr, EvtFormatMessageEvent, used,
                               message.data(), &used));
  // The length is given because a literal alone would end at its first null. The two lines are 33
  // and 5 characters, the line break 2 and the terminator 1, together 41.
  EXPECT_EQ(message, std::u16string(u"User alice logged on with type 2.\r\nDone.\0", 41));
  // Insertion values given by the caller replace the event's own.
  EVT_VARIANT mine[2];
  mine[0].StringVal = u"bob";
  mine[0].Type = EvtVarTypeString;
  mine[0].Count = 0;
  mine[1].UInt32Val = 10;
  mine[1].Type = EvtVarTypeUInt32;
  mine[1].Count = 0;
  char16_t buffer[128];
  // Two values are enough although the event has three fields: the message inserts only the first
  // two.
  ASSERT_TRUE(EvtFormatMessage(publisher, events[0], 0, 2, mine, EvtFormatMessageEvent, 128, buffer,
                               &used));
  EXPECT_EQ(std::u16string(buffer), u"User bob logged on with type 10.\r\nDone.");
  // The task's name comes from the event's own task value, 7, looked up in the publisher's
  // metadata.
  ASSERT_TRUE(EvtFormatMessage(publisher, events[0], 0, 0, nullptr, EvtFormatMessageTask, 128,
                               buffer, &used));
  EXPECT_EQ(std::u16string(buffer), u"Logon");
  EvtClose(publisher);
  for (auto e : events) EXPECT_TRUE(EvtClose(e));
}

// Wraps the event log's sink to see where and how it is called.
class WatchingSink : public etw::ChannelSink {
 public:
  // The wrapped sink is not owned and must outlive the wrapper.
  explicit WatchingSink(etw::ChannelSink* inner) : inner_(inner) {}
  // Passing the question on keeps the choice of channels as it is without the watcher, so the
  // events that arrive are the same.
  std::vector<std::uint8_t> KeptChannels(const GUID& provider) override {
    return inner_->KeptChannels(provider);
  }
  void Store(std::vector<etw::ChannelEvent> events) override {
    // Store runs on the sink's thread while the test reads the vectors on its own. The lock covers
    // the inner call too, so a batch is noted and stored as one step.
    std::lock_guard lock(mutex);
    threads.push_back(std::this_thread::get_id());
    // The size is taken before the vector is moved on, as its contents are not to be relied on
    // afterwards.
    batches.push_back(events.size());
    inner_->Store(std::move(events));
  }
  std::mutex mutex;
  std::vector<std::thread::id> threads;
  std::vector<std::size_t> batches;

 private:
  etw::ChannelSink* inner_;
};

TEST_F(EvtApiTest, ChannelEventsAreStoredInBatchesOffTheWritingThread) {
  AttachToEtw();
  WatchingSink watch(EventLogSinkForTest());
  etw::SetChannelSink(&watch);
  // The watcher leaves with the test, whatever way it ends.
  struct Restore {
    // Restore is declared after watch and so destroyed before it; ETW is given the usual sink
    // again while watch still exists, even when an ASSERT ends the test early.
    ~Restore() { AttachToEtw(); }
  } restore;
  REGHANDLE reg = 0;
  ASSERT_EQ(EventRegister(&kTestProvider, nullptr, nullptr, &reg), 0u);
  EVENT_DESCRIPTOR d{};
  d.Id = 100;
  d.Version = 1;
  d.Channel = 16;
  constexpr int kEvents = 500;
  for (int i = 0; i < kEvents; ++i) ASSERT_EQ(EventWrite(reg, &d, 0, nullptr), 0u);
  ASSERT_TRUE(DrainChannelEvents(std::chrono::seconds(10)));
  EXPECT_EQ(EventUnregister(reg), 0u);
  EXPECT_EQ(Store::Current()->Count(u"Velta-Test-Provider/Operational"),
            static_cast<std::uint64_t>(kEvents));
  std::lock_guard lock(watch.mutex);
  ASSERT_FALSE(watch.threads.empty());
  // Checking against the test's thread is enough, because that thread made the EventWrite calls.
  for (auto id : watch.threads) EXPECT_NE(id, std::this_thread::get_id());
  std::size_t total = 0;
  for (auto n : watch.batches) total += n;
  // How the 500 events are split depends on timing, so only the sum is fixed: it shows that none
  // was lost or handed over twice.
  EXPECT_EQ(total, static_cast<std::size_t>(kEvents));
}

// A busy log holds up only the sink's own thread: the writing process's ETW
// thread hands the batch over at once and goes on serving its sessions while
// the batch waits for the database (up to its 2 s busy time-out).
TEST_F(EvtApiTest, ABusyLogNeverHoldsUpTheWritersEtwThread) {
  AttachToEtw();
  constexpr char16_t kOperational[] = u"Velta-Test-Provider/Operational";
  Store::Current()->Count(kOperational);  // the database exists
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((host_root() / "eventlog" / "eventlog.db").c_str(), &db), SQLITE_OK);
  // BEGIN IMMEDIATE takes SQLite's write lock at once, without a statement that writes. From here
  // to the ROLLBACK the store finds the database busy.
  ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  REGHANDLE reg = 0;
  ASSERT_EQ(EventRegister(&kTestProvider, nullptr, nullptr, &reg), 0u);
  EVENT_DESCRIPTOR d{};
  d.Id = 100;
  d.Version = 1;
  d.Channel = 16;
  ASSERT_EQ(EventWrite(reg, &d, 0, nullptr), 0u);
  // Both waits run while the lock is still held, and each allows 1 s, less than the store's 2 s
  // time-out. An ETW thread that waited for the database would miss them.
  EXPECT_TRUE(etw::Writer::Instance().DrainChannels(std::chrono::milliseconds(1000)));
  EXPECT_TRUE(etw::test::Drain(std::chrono::milliseconds(1000)));
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  ASSERT_TRUE(DrainChannelEvents(std::chrono::seconds(10)));
  EXPECT_EQ(EventUnregister(reg), 0u);
  // Stored once the database was free, or counted if it stayed busy too long.
  const auto channel = Store::Current()->FindChannel(kOperational);
  ASSERT_TRUE(channel);
  // The event must be accounted for exactly once: 1 + 0 when the store got the lock in time, 0 + 1
  // when it gave up.
  EXPECT_EQ(Store::Current()->Count(kOperational) + channel->dropped_busy, 1u);
}

TEST_F(EvtApiTest, AClassicRecordReadsBackInBothDirections) {
  for (int i = 0; i < 4; ++i) {
    auto r = ClassicRecord();
    r.event_id = static_cast<std::uint16_t>(10 + i);
    ASSERT_EQ(test::AddRecord(&r), 0u);
  }
  // Direction 0 names no order and is expected to behave as forwards, oldest first.
  struct Case {
    DWORD direction;
    std::vector<int> ids;
  } cases[] = {{EvtQueryForwardDirection, {10, 11, 12, 13}},
               {EvtQueryReverseDirection, {13, 12, 11, 10}},
               {0, {10, 11, 12, 13}}};
  for (const auto& c : cases) {
    // The lower-case name finds the channel Application, so queries ignore case as well.
    auto events = QueryAll(L"application", c.direction);
    std::vector<int> ids;
    std::vector<std::uint8_t> storage;
    for (auto e : events) {
      // storage is refilled for each event, so the values are read before the next round.
      auto sys = RenderValues(e, EvtRenderContextSystem, &storage);
      ids.push_back(sys[EvtSystemEventID].UInt16Val);
      EXPECT_EQ(sys[EvtSystemQualifiers].UInt16Val, 0x4000);
      EXPECT_EQ(sys[EvtSystemProviderGuid].Type, static_cast<DWORD>(EvtVarTypeNull));
      EvtClose(e);
    }
    EXPECT_EQ(ids, c.ids) << c.direction;
  }
  auto events = QueryAll(L"Application", EvtQueryReverseDirection);
  ASSERT_FALSE(events.empty());
  // Reverse order puts the newest event first: id 13, record 4. The fixture's other fields show as
  // derived text, such as qualifiers 0x4000 as decimal 16384, the warning type as level 3 and the
  // three data bytes as 010203.
  EXPECT_EQ(RenderXml(events[0]),
            u"<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System>"
            u"<Provider Name='VeltaTest'/><EventID Qualifiers='16384'>13</EventID>"
            u"<Version>0</Version><Level>3</Level><Task>3</Task><Opcode>0</Opcode>"
            u"<Keywords>0x0</Keywords><TimeCreated SystemTime='2026-01-01T00:00:00.0000000Z'/>"
            u"<EventRecordID>4</EventRecordID><Correlation/><Execution ProcessID='0' "
            u"ThreadID='0'/><Channel>Application</Channel><Computer>HOST1</Computer>"
            u"<Security UserID='S-1-5-18'/></System><EventData><Data>alpha</Data><Data>b</Data>"
            u"<Binary>010203</Binary></EventData></Event>");
  // A classic source has no publisher metadata.
  DWORD used = 0;
  EXPECT_FALSE(EvtFormatMessage(nullptr, events[0], 0, 0, nullptr, EvtFormatMessageEvent, 0,
                                nullptr, &used));
  EXPECT_EQ(GetLastError(), ERROR_EVT_PUBLISHER_METADATA_NOT_FOUND);
  for (auto e : events) EvtClose(e);
}

TEST_F(EvtApiTest, TheTimeFilterKeepsOnlyRecentEvents) {
  // The clock starts at the creation time ClassicRecord gives, which makes the ages below exact
  // and independent of the real time.
  auto clock = std::make_shared<ManualClock>((1767225600ull + 11644473600ull) * 10000000ull);
  SetClock(clock);
  auto old = ClassicRecord();  // created at the clock's start
  ASSERT_EQ(test::AddRecord(&old), 0u);
  auto recent = ClassicRecord();
  // Created 50 s after the start, in units of 100 ns.
  recent.time_created += 50 * 10000000ull;
  recent.event_id = 2;
  ASSERT_EQ(test::AddRecord(&recent), 0u);
  // Now the old record is 60 s old and the recent one 10 s, so a limit of 30000 ms separates them.
  clock->Advance(std::chrono::seconds(60));
  const wchar_t* query = L"Event/System[TimeCreated[timediff(@SystemTime) <= 30000]]";
  auto events = QueryAll(L"Application", EvtQueryForwardDirection, query);
  ASSERT_EQ(events.size(), 1u);
  std::vector<std::uint8_t> storage;
  EXPECT_EQ(RenderValues(events[0], EvtRenderContextSystem, &storage)[EvtSystemEventID].UInt16Val,
            2);
  EvtClose(events[0]);
  // At 60000 ms the old record lies exactly on the limit; the comparison includes it, and both
  // come back.
  EXPECT_EQ(QueryAll(L"Application", EvtQueryReverseDirection,
                     L"Event/System[TimeCreated[timediff(@SystemTime) <= 60000]]")
                .size(),
            2u);
}

TEST_F(EvtApiTest, RefusedQueriesAndRenderBuffers) {
  // The cases are an XPath form that is not supported, an unknown channel, two directions at once,
  // and a file instead of a channel. Each has its own code, so callers can tell them apart.
  struct Case {
    const wchar_t* path;
    const wchar_t* query;
    DWORD flags;
    DWORD code;
  } cases[] = {
      {L"Application", L"*[System[EventID=1]]", EvtQueryChannelPath, ERROR_EVT_INVALID_QUERY},
      {L"NoSuchChannel", nullptr, EvtQueryChannelPath, ERROR_EVT_CHANNEL_NOT_FOUND},
      {L"Application", nullptr,
       EvtQueryChannelPath | EvtQueryForwardDirection | EvtQueryReverseDirection,
       ERROR_INVALID_PARAMETER},
      {L"C:\\x.evtx", nullptr, EvtQueryFilePath, ERROR_NOT_SUPPORTED},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EvtQuery(nullptr, c.path, c.query, c.flags), nullptr);
    EXPECT_EQ(GetLastError(), c.code) << c.path;
  }
  auto r = ClassicRecord();
  ASSERT_EQ(test::AddRecord(&r), 0u);
  auto events = QueryAll(L"Application", EvtQueryForwardDirection);
  ASSERT_EQ(events.size(), 1u);
  EVT_HANDLE context = EvtCreateRenderContext(0, nullptr, EvtRenderContextSystem);
  DWORD used = 0, count = 0;
  ASSERT_FALSE(EvtRender(context, events[0], EvtRenderEventValues, 0, nullptr, &used, &count));
  const DWORD needed = used;
  // Eight bytes more than needed, filled with a pattern, show a write past the size given.
  std::vector<std::uint8_t> buffer(needed + 8, 0xCC);
  // One byte short must fail as a whole: the needed size is reported again and not even the part
  // that fits is written.
  EXPECT_FALSE(EvtRender(context, events[0], EvtRenderEventValues, needed - 1, buffer.data(), &used,
                         &count));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(used, needed);
  EXPECT_EQ(buffer, std::vector<std::uint8_t>(needed + 8, 0xCC));
  ASSERT_TRUE(
      EvtRender(context, events[0], EvtRenderEventValues, needed, buffer.data(), &used, &count));
  EXPECT_EQ(buffer[needed], 0xCC);
  // The next call fails as test control says, once.
  test::FailNextCall("EvtNext", ERROR_TIMEOUT);
  // The armed failure names EvtNext, so this EvtQuery is not touched by it.
  EVT_HANDLE set = EvtQuery(nullptr, L"Application", nullptr, EvtQueryChannelPath);
  EVT_HANDLE one = nullptr;
  DWORD returned = 0;
  EXPECT_FALSE(EvtNext(set, 1, &one, 0, 0, &returned));
  EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
  // The failure is used up by the call before, and the result set can still deliver its one event.
  EXPECT_TRUE(EvtNext(set, 1, &one, 0, 0, &returned));
  EvtClose(one);
  EvtClose(set);
  EvtClose(context);
  EvtClose(events[0]);
}

DWORD U32Property(EVT_HANDLE array, DWORD property, DWORD index) {
  EVT_VARIANT v[4];
  DWORD used = 0;
  // The helper has no other way to report a failure than its return value; 0xDEAD is a number no
  // caller here expects.
  if (!EvtGetObjectArrayProperty(array, property, index, 0, sizeof(v), v, &used)) return 0xDEAD;
  return v[0].UInt32Val;
}

std::u16string StringProperty(EVT_HANDLE array, DWORD property, DWORD index) {
  DWORD used = 0;
  // The first call is made for the size alone: the string is placed behind the EVT_VARIANT in the
  // same buffer.
  EvtGetObjectArrayProperty(array, property, index, 0, 0, nullptr, &used);
  std::vector<std::uint8_t> buffer(used);
  if (!EvtGetObjectArrayProperty(array, property, index, 0, used,
                                 reinterpret_cast<EVT_VARIANT*>(buffer.data()), &used)) {
    return u"?";
  }
  // StringVal points into the local buffer, so the text is copied into the returned string before
  // the buffer goes.
  return reinterpret_cast<EVT_VARIANT*>(buffer.data())->StringVal;
}

EVT_HANDLE ArrayProperty(EVT_HANDLE publisher, DWORD property) {
  DWORD used = 0;
  EXPECT_FALSE(EvtGetPublisherMetadataProperty(publisher, property, 0, 0, nullptr, &used));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EVT_VARIANT v;
  // One EVT_VARIANT is room enough, as a handle is stored in the variant itself. The handle passes
  // to the caller, who closes it with EvtClose.
  EXPECT_TRUE(EvtGetPublisherMetadataProperty(publisher, property, 0, sizeof(v), &v, &used));
  EXPECT_EQ(v.Type, static_cast<DWORD>(EvtVarTypeEvtHandle));
  return v.EvtHandleVal;
}

TEST_F(EvtApiTest, PublisherMetadataListsChannelsLevelsAndTasksWithTheirMessages) {
  EXPECT_EQ(EvtOpenPublisherMetadata(nullptr, L"No-Such-Provider", nullptr, 0, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_EVT_PUBLISHER_METADATA_NOT_FOUND);
  // A publisher can be opened by its GUID in braces as well as by name, here with lower-case
  // digits.
  EVT_HANDLE publisher =
      EvtOpenPublisherMetadata(nullptr, L"{5a1f0c3e-2b7d-4e8a-9c61-0d4b7e2f9a13}", nullptr, 0, 0);
  ASSERT_NE(publisher, nullptr);

  EVT_HANDLE channels = ArrayProperty(publisher, EvtPublisherMetadataChannelReferences);
  DWORD size = 0;
  ASSERT_TRUE(EvtGetObjectArraySize(channels, &size));
  // The metadata lists what the manifest declares, so channel 17 is there although it is not
  // enabled.
  ASSERT_EQ(size, 2u);
  EXPECT_EQ(StringProperty(channels, EvtPublisherMetadataChannelReferencePath, 0),
            u"Velta-Test-Provider/Operational");
  EXPECT_EQ(U32Property(channels, EvtPublisherMetadataChannelReferenceID, 1), 17u);
  // Index 2 equals the size, one past the last entry, and is refused even when only the length is
  // asked for.
  EXPECT_FALSE(EvtGetObjectArrayProperty(channels, EvtPublisherMetadataChannelReferencePath, 2, 0,
                                         0, nullptr, &size));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EvtClose(channels);

  // The product's level-name walk: value, then message id, then the text.
  EVT_HANDLE levels = ArrayProperty(publisher, EvtPublisherMetadataLevels);
  ASSERT_TRUE(EvtGetObjectArraySize(levels, &size));
  // Keyed by level value, the comparison below does not depend on the order in which the levels
  // are listed.
  std::map<DWORD, std::u16string> names;
  for (DWORD i = 0; i < size; ++i) {
    const DWORD id = U32Property(levels, EvtPublisherMetadataLevelMessageID, i);
    char16_t text[64];
    DWORD used = 0;
    ASSERT_TRUE(
        EvtFormatMessage(publisher, nullptr, id, 0, nullptr, EvtFormatMessageId, 64, text, &used));
    names[U32Property(levels, EvtPublisherMetadataLevelValue, i)] = text;
  }
  EXPECT_EQ(names, (std::map<DWORD, std::u16string>{{2, u"Error"}, {4, u"Information"}}));
  EvtClose(levels);

  EVT_HANDLE tasks = ArrayProperty(publisher, EvtPublisherMetadataTasks);
  ASSERT_TRUE(EvtGetObjectArraySize(tasks, &size));
  ASSERT_EQ(size, 1u);
  EXPECT_EQ(U32Property(tasks, EvtPublisherMetadataTaskValue, 0), 7u);
  // The message id of a task carries its value in the low part: 7 gives 0x70000007.
  EXPECT_EQ(U32Property(tasks, EvtPublisherMetadataTaskMessageID, 0), 0x70000007u);
  EvtClose(tasks);

  char16_t text[8];
  DWORD used = 0;
  EXPECT_FALSE(EvtFormatMessage(publisher, nullptr, 0x12345, 0, nullptr, EvtFormatMessageId, 8,
                                text, &used));
  EXPECT_EQ(GetLastError(), ERROR_EVT_MESSAGE_NOT_FOUND);

  // Event metadata: ids and the template of the product's template look-up.
  EVT_HANDLE walk = EvtOpenEventMetadataEnum(publisher, 0);
  ASSERT_NE(walk, nullptr);
  std::vector<DWORD> ids;
  std::u16string template_xml;
  // A null handle ends the loop both at the end of the walk and on an error. The last error
  // checked after the loop tells which it was.
  while (EVT_HANDLE e = EvtNextEventMetadata(walk, 0)) {
    EVT_VARIANT v;
    ASSERT_TRUE(EvtGetEventMetadataProperty(e, EventMetadataEventID, 0, sizeof(v), &v, &used));
    ids.push_back(v.UInt32Val);
    EvtGetEventMetadataProperty(e, EventMetadataEventTemplate, 0, 0, nullptr, &used);
    std::vector<std::uint8_t> buffer(used);
    auto* t = reinterpret_cast<EVT_VARIANT*>(buffer.data());
    ASSERT_TRUE(EvtGetEventMetadataProperty(e, EventMetadataEventTemplate, 0, used, t, &used));
    // The text is copied because t points into a buffer that lives for one round only.
    if (v.UInt32Val == 100) template_xml = t->StringVal;
    // Event 101 has no fields and so no template; the property is still read successfully, with
    // the null type.
    if (v.UInt32Val == 101) {
      EXPECT_EQ(t->Type, static_cast<DWORD>(EvtVarTypeNull));
    }
    EvtClose(e);
  }
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(ids, (std::vector<DWORD>{100, 101}));
  // rfind with position 0 looks only at the start, so this asks whether the text begins with the
  // tag.
  EXPECT_EQ(template_xml.rfind(u"<template", 0), 0u);
  EXPECT_NE(template_xml.find(u"name=\"LogonType\""), std::u16string::npos);
  EvtClose(walk);
  EvtClose(publisher);
}

// The main service's update events, written by their provider through ETW:
// errorReason, the third field, shows as its UpdateErrors text wherever the
// message inserts it; a value the map lacks shows as the number. The texts
// are also the publisher's messages from 0xD0000001 upward.
TEST_F(EvtApiTest, UpdateErrorsShowAsTheirMappedTextsInProductEventMessages) {
  ASSERT_EQ(etw::InstallManifest(VELTA_PRODUCT_MANIFEST), 0u);
  ASSERT_EQ(InitHost(), 0u);  // the product channel
  constexpr GUID kProduct{
      0x9a86da82, 0x584e, 0x4e16, {0x92, 0xcb, 0xf2, 0xbf, 0x6a, 0xf6, 0x29, 0x8f}};
  constexpr wchar_t kProductChannel[] = L"Lumetrica-Security-Velta/Product";
  REGHANDLE reg = 0;
  ASSERT_EQ(EventRegister(&kProduct, nullptr, nullptr, &reg), 0u);
  // UpdaterErrorData: rtid, source, errorReason.
  auto write = [&](USHORT id, UCHAR level, std::uint32_t reason) {
    EVENT_DESCRIPTOR d{};
    d.Id = id;
    d.Version = 1;
    d.Channel = 16;
    d.Level = level;
    d.Task = 12;
    d.Keyword = 0x8000000000000400ull;
    // These strings stay in scope until EventWrite has returned, as the descriptors only point to
    // them.
    const std::u16string rtid = u"task-7", source = u"https://updates.example";
    EVENT_DATA_DESCRIPTOR data[3];
    EventDataDescCreate(&data[0], rtid.c_str(), static_cast<ULONG>((rtid.size() + 1) * 2));
    EventDataDescCreate(&data[1], source.c_str(), static_cast<ULONG>((source.size() + 1) * 2));
    EventDataDescCreate(&data[2], &reason, 4);
    ASSERT_EQ(EventWrite(reg, &d, 3, data), 0u);
  };
  write(82, 2, 30);
  write(74, 3, 5);  // not in the map
  write(77, 4, 0);
  ASSERT_TRUE(DrainChannelEvents(std::chrono::seconds(10)));
  EXPECT_EQ(EventUnregister(reg), 0u);

  auto events = QueryAll(kProductChannel, EvtQueryForwardDirection);
  // Fatal, because the checks below index the three events in the order they were written.
  ASSERT_EQ(events.size(), 3u);
  EVT_HANDLE publisher =
      EvtOpenPublisherMetadata(nullptr, L"Lumetrica-Security-Velta", nullptr, 0, 0);
  ASSERT_NE(publisher, nullptr);
  // Asks for the size, fetches the message and removes the terminator. With count 0 the event's
  // own fields are inserted, otherwise the caller's values.
  auto format = [&](EVT_HANDLE event, DWORD count, const EVT_VARIANT* values) {
    DWORD used = 0;
    EXPECT_FALSE(EvtFormatMessage(publisher, event, 0, count, values, EvtFormatMessageEvent, 0,
                                  nullptr, &used));
    std::u16string text(used, u'\0');
    EXPECT_TRUE(EvtFormatMessage(publisher, event, 0, count, values, EvtFormatMessageEvent, used,
                                 text.data(), &used));
    if (!text.empty()) text.pop_back();
    return text;
  };
  // Reason 30 is in the map, so its text takes the place of the number.
  EXPECT_EQ(format(events[0], 0, nullptr),
            u"Общая ошибка обновления.\r\nReason: Network operation timeout expired");
  EXPECT_EQ(format(events[1], 0, nullptr),
            u"Не удалось установить соединение с выбранным источником обновлений.\r\n"
            u"Source: https://updates.example\r\nReason: 5");
  // Zero is an ordinary key of the map and shows as Success, not as a missing value. This message
  // inserts the source field under another label.
  EXPECT_EQ(format(events[2], 0, nullptr),
            u"Ошибка загрузки обновления.\r\nModule: https://updates.example\r\nReason: Success");
  // The caller's values map by the same positions.
  EVT_VARIANT mine[3];
  mine[0].StringVal = u"r";
  mine[0].Type = EvtVarTypeString;
  mine[0].Count = 0;
  mine[1].StringVal = u"s";
  mine[1].Type = EvtVarTypeString;
  mine[1].Count = 0;
  // The 64-bit member is cleared first, so the upper half of the union holds no leftover bytes
  // once the 32-bit value is set.
  mine[2].UInt64Val = 0;
  mine[2].UInt32Val = 120;
  mine[2].Type = EvtVarTypeUInt32;
  mine[2].Count = 0;
  EXPECT_EQ(format(events[0], 3, mine), u"Общая ошибка обновления.\r\nReason: connecting to host");
  // Only the mapped field maps: the same number as the source stays a number.
  mine[1].UInt64Val = 0;
  // 30 is a key of the map, so if the source were mapped too, the time-out text would appear here
  // in place of the number.
  mine[1].UInt32Val = 30;
  mine[1].Type = EvtVarTypeUInt32;
  EXPECT_EQ(format(events[1], 3, mine),
            u"Не удалось установить соединение с выбранным источником обновлений.\r\n"
            u"Source: 30\r\nReason: connecting to host");

  // The stored value stays the number the writer gave.
  EXPECT_NE(RenderXml(events[0]).find(u"<Data Name='errorReason'>30</Data>"), std::u16string::npos);

  // The map's texts by message id: 59 of them, in the manifest's order.
  const std::pair<DWORD, std::u16string> ids[] = {
      {0xD0000001, u"Success"},
      {0xD0000014, u"Network operation timeout expired"},  // value 30, the 20th entry
      {0xD000003B, u"connecting to host"},                 // value 120, the last
  };
  for (const auto& [id, want] : ids) {
    char16_t text[128];
    DWORD used = 0;
    // A message fetched by id needs no event, hence the null handle.
    ASSERT_TRUE(
        EvtFormatMessage(publisher, nullptr, id, 0, nullptr, EvtFormatMessageId, 128, text, &used))
        << std::hex << id;
    EXPECT_EQ(std::u16string(text), want);
  }
  char16_t text[8];
  DWORD used = 0;
  // 0x3C would be a 60th entry. The id is not found, and that code comes back rather than one
  // about the small buffer.
  EXPECT_FALSE(EvtFormatMessage(publisher, nullptr, 0xD000003C, 0, nullptr, EvtFormatMessageId, 8,
                                text, &used));
  EXPECT_EQ(GetLastError(), ERROR_EVT_MESSAGE_NOT_FOUND);
  EvtClose(publisher);
  for (auto e : events) EvtClose(e);
}

}  // namespace
}  // namespace platform::eventlog
