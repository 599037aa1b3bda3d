// The threats handler fed with payloads laid out as the test manifest of the
// protection product's provider declares them, decoded by TDH, queued and
// handled on the thread pool, with a real process cache, a fake image store
// and a recording broker proxy.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "component/process/threats_maps.h"
#include "platform/security/sid.h"
#include "velta/handlers/tests/queued_handler_test_base.h"
#include "velta/handlers/tests/threat_payloads.h"
#include "velta/handlers/threat_builders.h"
#include "velta/handlers/threats_handler.h"
#include "velta/messages/hx_messages.h"
#include "velta/messages/threat_messages.h"

namespace VELTA::BL::testing {
namespace {

namespace msg = VELTA::Messages;
using namespace std::chrono_literals;

// A broker proxy whose Process waits while the gate is closed.
class GatedBroker : public telemetry::broker::EventProcessor {
 public:
  // Keeps a reference, so the recording processor must outlive the gate.
  explicit GatedBroker(telemetry::broker::RecordingEventProcessor& inner) : inner_(inner) {}
  bool Process(const std::shared_ptr<telemetry::broker::Event>& event) override {
    std::unique_lock lock(mutex_);
    // Counted and announced before the wait, so WaitEntered can see a call that is still being
    // held.
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    // The lock is dropped before forwarding, so the inner processor never runs under this mutex.
    lock.unlock();
    return inner_.Process(event);
  }
  bool IsActive() const override { return true; }
  bool IsSubscribed(std::uint32_t) const override { return true; }
  std::vector<std::uint32_t> GetConsumers() const override { return {}; }
  // Counts calls that have entered, held or not. Gives up after 20 seconds and returns false, so a
  // handler that never sends fails the test instead of hanging it.
  bool WaitEntered(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return entered_ >= count; });
  }
  // Opening is for good: nothing sets the flag back, so held calls go on and later ones pass
  // without waiting.
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  telemetry::broker::RecordingEventProcessor& inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int entered_ = 0;
  bool open_ = false;
};

class GatedContext : public FakeQueuedContext {
 public:
  telemetry::broker::EventProcessor& MessageBrokerProxy() override { return gated; }
  // Wraps the base class's recording broker, which is already constructed when this member is
  // initialised.
  GatedBroker gated{broker};
};

class ThreatsHandlerTest : public QueuedHandlerTest<ThreatsHandler> {
 protected:
  void SetUp() override {
    QueuedHandlerTest::SetUp();
    // The manifest has to be registered before the first event, or TDH has no layout to decode the
    // payloads with. A failure here leaves SetUp before the handler is built.
    ASSERT_EQ(platform::etw::InstallManifest(kWbxManifest), 0u);
    handler_ = std::make_unique<ThreatsHandler>(context_, maps_);
  }
  // Without a handler argument the event goes to the fixture's own. The event lives just for this
  // call while the handling happens later on the pool, so what is queued must not depend on it.
  void Deliver(std::uint16_t id, std::uint8_t version, std::vector<std::uint8_t> payload,
               ThreatsHandler* handler = nullptr) {
    SensorEvent event(id, std::move(payload));
    event.record.EventHeader.ProviderId = kWbxProvider;
    event.record.EventHeader.EventDescriptor.Version = version;
    (handler ? *handler : Handler()).OnEvent(event.record);
  }
  std::vector<std::shared_ptr<telemetry::broker::Event>> Sent() { return context_.broker.Events(); }
  // Null both for an index past the end and for a message of another type, so one ASSERT_TRUE on
  // the result checks presence and type together.
  template <class M>
  std::shared_ptr<const M> SentAs(std::size_t index) {
    const auto sent = Sent();
    if (index >= sent.size()) return nullptr;
    return std::dynamic_pointer_cast<const M>(sent[index]);
  }
  // Caches the parent 600/0x600 and then the actor that names it as its parent, which lets a test
  // follow both steps of the lookup. Filled counts upwards, so the actor's MD5 is the bytes 0x11
  // to 0x20.
  void CacheActor() {
    context_.cache.add(MakeProcess(600, 0x600, L"C:\\Windows\\explorer.exe"));
    auto actor = std::make_shared<system_audit::runtime_process_info>(
        kActorPid, kActorUpid, L"C:\\Tools\\browser.exe", L"S-1-5-18", Filled(0x11, 16),
        Filled(0x22, 32), L"browser", T, 0, std::vector<std::uint8_t>{}, 0, 1, 0, 2, 0, 600, 0x600,
        L"", L"", std::vector<std::uint8_t>{}, 0, 0, L"", L"", std::vector<std::uint8_t>{}, L"");
    context_.cache.add(actor);
  }

  // Held by the fixture and handed to the handler, so a test can look at what is left in the maps
  // after the queue has drained.
  ThreatsHandlerMaps maps_;
};

TEST_F(ThreatsHandlerTest, OnlyAcceptedIdsAreQueuedAndUnsupportedVersionsAreSkipped) {
  Payload unused;
  unused.u32(1);
  Deliver(1, 0, unused.data());
  Deliver(106, 0, unused.data());
  // Id 2 is accepted, so this event is queued; its version 3 is rejected later, during handling.
  // That is why Received is 1 although three events were delivered.
  Deliver(2, 3, DetectV2(L"v", false, {}));
  ASSERT_TRUE(Drained());
  EXPECT_EQ(Handler().Statistics().Received(), 1u);
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(Log().Count("Threats Handler: processing event, id = 1,"), 0u);
  EXPECT_EQ(Log().Count("Threats Handler: processing event, id = 106,"), 0u);
  EXPECT_EQ(
      Log().Count("Threats Handler: event skipped - unsupported version, id = 2, version = 3"), 1u);
  // A skipped version still ends as processed, not as failed.
  EXPECT_EQ(Log().Count("Threats Handler: event processed, id = 2"), 1u);
  for (std::uint16_t id : {2, 3, 4, 5, 6, 7, 100, 101, 102, 103, 104, 105, 107, 108, 109})
    EXPECT_TRUE(ThreatsHandler::IsAcceptedId(id)) << id;
  // These sit at the edges of the accepted ranges: 1 and 8 around 2 to 7, 99 and 110 around 100 to
  // 109, and 106 as the gap inside.
  for (std::uint16_t id : {0, 1, 8, 99, 106, 110, 1000})
    EXPECT_FALSE(ThreatsHandler::IsAcceptedId(id)) << id;
}

TEST_F(ThreatsHandlerTest, NetworkAttacksGiveDetectThenResultOrOneSilentDetect) {
  // The two events that are not silent give a detect and a result each, the silent one a single
  // message: 2 + 2 + 1 = 5.
  Deliver(6, 0, Ids(false, msg::kDetectStatusDisinfected));
  Deliver(6, 0, Ids(false, 0xd0000064));
  Deliver(6, 0, Ids(true, msg::kDetectStatusDisinfected));
  ASSERT_TRUE(Drained());
  ASSERT_EQ(Sent().size(), 5u);
  auto detect = SentAs<msg::ThreatDetect>(0);
  auto result = SentAs<msg::ThreatDetectResult>(1);
  ASSERT_TRUE(detect && result);
  EXPECT_EQ(detect->record().detectTechnology, msg::kDetectTechnologyIds);
  EXPECT_EQ(detect->record().threatId, Tid(0xB0));
  EXPECT_EQ(detect->record().object.processingMode, msg::kProcessingModeDefault);
  EXPECT_EQ(detect->record().object.databaseTimestamp, T + 5);
  // The network event names no object, so the name stays empty while the rest of the object part
  // is filled with defaults and the event's timestamp.
  EXPECT_TRUE(detect->record().object.objectName.empty());
  EXPECT_EQ(detect->record().network.attackerNetworkAddress, L"10.0.0.9:445");
  EXPECT_EQ(detect->record().network.attackerMac, L"00-11-22-33-44-55");
  EXPECT_EQ(detect->record().network.attackerPort, 445u);
  EXPECT_EQ(detect->record().network.localPort, 50000u);
  EXPECT_EQ(detect->record().network.networkProtocol, 6u);
  EXPECT_EQ(result->record().threatStatus, msg::kThreatStatusDisinfected);
  EXPECT_EQ(result->record().untreatedReason, 0u);
  EXPECT_EQ(result->record().threatId, Tid(0xB0));
  ASSERT_TRUE(SentAs<msg::ThreatDetectResult>(3));
  // The status 0xd0000064 of the second event is not the disinfected one, so its result says
  // untreated.
  EXPECT_EQ(SentAs<msg::ThreatDetectResult>(3)->record().threatStatus, msg::kThreatStatusUntreated);
  auto silent = SentAs<msg::SilentDetect>(4);
  ASSERT_TRUE(silent);
  // The payload did carry the id 0xB0; a silent network detect leaves it out. Its status travels
  // in the network part, as no result follows.
  EXPECT_FALSE(silent->record().threatId);
  EXPECT_EQ(silent->record().network.idsDetectStatus, msg::kDetectStatusDisinfected);
}

TEST_F(ThreatsHandlerTest, WebDetectionsKeepTheirThreatIdAndNameTheirDownloader) {
  CacheActor();
  Deliver(7, 0, Web(true, msg::kThreatObjectUrl, 0xd0000063));
  Deliver(7, 0, Web(false, msg::kThreatObjectUrl, msg::kDetectStatusDisinfected));
  ASSERT_TRUE(Drained());
  ASSERT_EQ(Sent().size(), 3u);
  auto silent = SentAs<msg::SilentDetect>(0);
  ASSERT_TRUE(silent);
  // Unlike the silent network detect, the silent web detect keeps its id.
  EXPECT_EQ(silent->record().threatId, Tid(0xC0));
  const auto& o = silent->record().object;
  EXPECT_EQ(o.uniquePid, kActorUpid);  // the cached process's, the event gave 0
  EXPECT_EQ(o.nativePid, kActorPid);
  EXPECT_EQ(o.commandLine, L"");  // present even when empty
  EXPECT_EQ(o.downloadUrl, L"http://bad.example/x");
  EXPECT_EQ(o.downloaderPath, L"C:\\Tools\\browser.exe");
  // The cached actor's MD5 bytes 0x11 to 0x20, written as lower-case hex.
  EXPECT_EQ(o.downloaderMd5, "1112131415161718191a1b1c1d1e1f20");
  // With no result message to translate it into, the event's status is passed on as it came.
  EXPECT_EQ(silent->record().urlDetectStatus, 0xd0000063u);
  EXPECT_EQ(silent->record().detectTechnology, msg::kDetectTechnologyWeb);
  auto result = SentAs<msg::ThreatDetectResult>(2);
  ASSERT_TRUE(SentAs<msg::ThreatDetect>(1) && result);
  EXPECT_EQ(result->record().threatStatus, msg::kThreatStatusDisinfected);
  EXPECT_EQ(result->record().object.processingMode, msg::kProcessingModeDefault);
}

TEST_F(ThreatsHandlerTest, TheObjectPartFollowsTheCacheAndTheImageStore) {
  CacheActor();
  // A File object whose image record the store holds under (path, SHA-256).
  ObjectInput file;
  // The event gives the SHA-256 as 64 letters 'a', which decode to these 32 bytes of 0xAA. The key
  // therefore equals the one the handler derives from path and hash, and the lookup hits.
  const auto key = context_.files.UniqueFileId(std::vector<std::uint8_t>(32, 0xAA), file.name);
  system_audit::image_info image(file.name, key, 100);
  context_.store.images[key] = image;
  file.upid = 0;  // found by its process id
  Deliver(2, 2, DetectV2(L"Trojan.A", false, file));
  // A URL object of a process nobody cached.
  ObjectInput url;
  url.type = msg::kThreatObjectUrl;
  url.name = L"http://x.example/";
  url.upid = 0x7777;
  // Neither this pid nor the unique pid 0x7777 is cached, so both lookups miss and each writes its
  // own log line.
  url.pid = 0xFFFFFFFF;
  url.attributes.clear();
  Deliver(2, 2, DetectV2(L"Trojan.B", false, url));
  // A process object: the process and its parent.
  ObjectInput memory;
  memory.type = msg::kThreatObjectMemoryProcess;
  // An empty hash in the payload has to arrive as an absent field, not as an empty string.
  memory.md5.clear();
  Deliver(2, 2, DetectV2(L"Trojan.C", false, memory));
  ASSERT_TRUE(Drained());
  ASSERT_EQ(Sent().size(), 3u);

  auto first = SentAs<msg::ThreatDetect>(0);
  ASSERT_TRUE(first);
  const auto& f = first->record().object;
  EXPECT_EQ(first->record().threatId, Tid(0xA0));
  EXPECT_EQ(first->record().detectTechnology, 0xd0000070u);
  EXPECT_EQ(f.uniquePid, kActorUpid);
  // The telemetry pair comes from the cached process; the event itself gave 0 as unique pid. For
  // the URL object below, which has no cached process, it stays unset.
  EXPECT_EQ(f.uniquePidTelemetry, kActorUpid);
  EXPECT_EQ(f.nativePidTelemetry, kActorPid);
  EXPECT_EQ(f.recordId, 77u);
  EXPECT_EQ(f.databaseTimestamp, T);
  EXPECT_EQ(f.md5, kMd5);
  EXPECT_EQ(f.commandLine, L"evil.exe /run");
  ASSERT_TRUE(f.fileImageInfo);
  EXPECT_EQ(f.fileImageInfo->image_hash(), key);
  EXPECT_EQ(f.process, nullptr);  // only for process and AMSI objects
  EXPECT_EQ(f.fileAttributesData, (std::vector<std::uint8_t>{9, 8, 7}));
  // The payload has a blob, but the default mode is not an AMSI scan, so the content is left out.
  EXPECT_FALSE(first->record().amsiInfo.content);

  const auto& u = SentAs<msg::ThreatDetect>(1)->record().object;
  // The event's own unique pid is kept although the cache does not know it, while the pid
  // 0xFFFFFFFF is dropped.
  EXPECT_EQ(u.uniquePid, 0x7777u);
  EXPECT_FALSE(u.nativePid);
  EXPECT_EQ(u.downloadUrl, L"http://x.example/");
  EXPECT_FALSE(u.downloaderPath);
  EXPECT_FALSE(u.uniquePidTelemetry);
  EXPECT_FALSE(u.fileAttributesData);
  // 0x7777 is 30583 in decimal, and 0xFFFFFFFF is 4294967295 in the line after.
  EXPECT_EQ(Log().Count("Threats Handler: UPID = 30583 not found."), 1u);
  EXPECT_EQ(Log().Count("Threats Handler: PID = 4294967295 not found."), 1u);

  const auto& m = SentAs<msg::ThreatDetect>(2)->record().object;
  ASSERT_NE(m.process, nullptr);
  EXPECT_EQ(m.process->unique_pid(), kActorUpid);
  ASSERT_NE(m.parentProcess, nullptr);
  // Reached through the actor's parent pair 600/0x600, which CacheActor put in the cache.
  EXPECT_EQ(m.parentProcess->unique_pid(), 0x600u);
  EXPECT_FALSE(m.md5);
}

TEST_F(ThreatsHandlerTest, TheCleanAmsiMarkerReportsAScanWhenThereIsContent) {
  CacheActor();
  ObjectInput o;
  // The AMSI content is taken over in this mode; with the default mode all four cases would lose
  // it.
  o.mode = msg::kProcessingModeOnAmsiScan;
  // Four variations: marker with content, marker with an empty blob, another verdict, and the
  // marker in an event that is not silent. Just the first meets all conditions for a scan report.
  Deliver(2, 2, DetectV2(kCleanAmsiVerdict, true, o));
  Deliver(2, 2, DetectV2(kCleanAmsiVerdict, true, o, AmsiInput{L"unknown", {}}));
  Deliver(2, 2, DetectV2(L"Trojan.Script", true, o, AmsiInput{L"", {1, 2}}));
  Deliver(2, 2, DetectV2(kCleanAmsiVerdict, false, o, AmsiInput{L"unknown", {3}}));
  ASSERT_TRUE(Drained());
  ASSERT_EQ(Sent().size(), 4u);
  auto scan = SentAs<msg::AmsiScan>(0);
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->amsiInfo().contentType, L"PowerShell");
  EXPECT_EQ(scan->amsiInfo().content, (std::vector<std::uint8_t>{'W', 'r', 'i', 't', 'e'}));
  EXPECT_EQ(scan->uniquePid(), kActorUpid);
  ASSERT_NE(scan->process(), nullptr);
  // An empty blob: no content, an ordinary silent detect of the marker.
  auto marker = SentAs<msg::SilentDetect>(1);
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->record().verdictName, kCleanAmsiVerdict);
  EXPECT_FALSE(marker->record().amsiInfo.content);
  // DetectV2 wrote the id 0xA0, but a silent detect from event 2 goes out without it.
  EXPECT_FALSE(marker->record().threatId);
  // A silent detect of an AMSI scan carries the content; no type: binary_unknown.
  auto silent = SentAs<msg::SilentDetect>(2);
  ASSERT_TRUE(silent);
  EXPECT_EQ(silent->record().amsiInfo.contentType, L"binary_unknown");
  EXPECT_EQ(silent->record().amsiInfo.content, (std::vector<std::uint8_t>{1, 2}));
  // Not silent: a detect, whatever the verdict.
  auto shown = SentAs<msg::ThreatDetect>(3);
  ASSERT_TRUE(shown);
  // The type "unknown" is replaced just as the empty one is.
  EXPECT_EQ(shown->record().amsiInfo.contentType, L"binary_unknown");
}

TEST_F(ThreatsHandlerTest, AnEmailDownloadPrecedesTheResultWithTheImageHashes) {
  // Same threat as the investigated process but another unique pid, so its hashes "cc" and "dd"
  // must not end up in the URL request.
  const ProcessInput other{1300, 0x1300, "cc", "dd"};
  const ProcessInput investigated{1200, 0x1200, "aa" + std::string(30, '1'), "bb"};
  // The download has to come before the result: it stores the sender and the investigated unique
  // pid 0x1200 under the threat id. The result then looks up the context, finds image 0x1200 among
  // those of event 100, and sends the URL request ahead of itself.
  Deliver(109, 0, EmailDownload(0x1200, L"spam@bad.example"));
  Deliver(100, 0, ProcessCreate(other));
  Deliver(100, 0, ProcessCreate(investigated));
  Deliver(3, 2, ResultV2({}));
  ASSERT_TRUE(Drained());
  const auto sent = Sent();
  // One message for the download, two process creations, the URL request and the result.
  ASSERT_EQ(sent.size(), 5u);
  auto download = SentAs<msg::HXProcessCreate>(0);
  ASSERT_TRUE(download);
  EXPECT_EQ(download->record().uniqueProcessId, 0x1100u);
  EXPECT_EQ(download->record().trustedStatus, 0u);
  auto create = SentAs<msg::HXProcessCreate>(2);
  ASSERT_TRUE(create);
  EXPECT_EQ(create->record().startTime, T + 1);
  EXPECT_EQ(create->record().logonSessionId, 0x3E7u);
  EXPECT_EQ(create->record().trustedStatus, 5u);
  EXPECT_EQ(create->record().userSID,
            platform::security::SidToBinary(platform::security::Sid{1, 5, {21, 7, 1001}}));
  auto auxiliary = SentAs<msg::HXURLRequest>(3);
  ASSERT_TRUE(auxiliary);
  EXPECT_EQ(auxiliary->record().url, L"spam@bad.example");
  // The process is the one embedded in the download event, 0x1100, while the hashes below belong
  // to the investigated 0x1200.
  EXPECT_EQ(auxiliary->record().uniqueProcessId, 0x1100u);
  // The time comes from the download event, which wrote T + 9 after the two addresses.
  EXPECT_EQ(auxiliary->record().requestTime, T + 9);
  EXPECT_EQ(auxiliary->record().md5, investigated.md5);
  EXPECT_EQ(auxiliary->record().sha256, investigated.sha256);
  EXPECT_EQ(auxiliary->record().threatId, Tid(0xA0));
  EXPECT_TRUE(auxiliary->record().referrer.empty());
  auto result = SentAs<msg::ThreatDetectResult>(4);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->record().threatStatus, 0xd0000027u);
  EXPECT_EQ(result->record().untreatedReason, 0xd0000032u);
  EXPECT_EQ(result->record().detectTechnology, msg::kDetectTechnologyDetect);
  // The result uses up the threat's entries in both maps, so nothing of it stays behind.
  EXPECT_TRUE(maps_.downloads.empty());
  EXPECT_TRUE(maps_.images.empty());
}

TEST_F(ThreatsHandlerTest, WithoutAMatchingImageTheResultsOwnHashesAreUsed) {
  // A second 109 overwrites the first; no event 100.
  Deliver(109, 0, EmailDownload(0x1200, L"first@example"));
  // The contexts are kept by threat id, one for each, so the later sender replaces the earlier
  // one. Both events still send their process message.
  Deliver(109, 0, EmailDownload(0x1200, L"second@example"));
  // Another threat's result without a download context leaves its images.
  Deliver(100, 0, ProcessCreate({}, 0xD0));
  Deliver(3, 2, ResultV2({}, 0xD0));
  Deliver(3, 2, ResultV2({}));
  ASSERT_TRUE(Drained());
  // Two downloads, one process creation, the bare result for 0xD0, then the URL request and the
  // result for 0xA0.
  ASSERT_EQ(Sent().size(), 6u);
  EXPECT_TRUE(SentAs<msg::ThreatDetectResult>(3));
  auto auxiliary = SentAs<msg::HXURLRequest>(4);
  ASSERT_TRUE(auxiliary);
  EXPECT_EQ(auxiliary->record().url, L"second@example");
  // These are the hashes of the result's own object part, used since threat 0xA0 has no image.
  EXPECT_EQ(auxiliary->record().md5, kMd5);
  EXPECT_EQ(auxiliary->record().sha256, kSha);
  EXPECT_TRUE(SentAs<msg::ThreatDetectResult>(5));
  EXPECT_TRUE(maps_.downloads.empty());
  // What remains is the image of 0xD0: its result found no download context and so did not clear
  // it.
  EXPECT_EQ(maps_.images.size(), 1u);
}

TEST_F(ThreatsHandlerTest, AShortThreatIdFailsABehaviourEventAndLeavesADetectWithout) {
  // A behaviour event needs its 16-byte id, so 12 bytes fail it as a whole: no message is sent and
  // no image is stored.
  Deliver(100, 0, ProcessCreate({}, 0xA0, 12));
  Deliver(109, 0, EmailDownload(0x1200, L"x@example"));
  // A result gets by without an id. It is sent with the field unset, but cannot be tied to the
  // stored download, so no URL request precedes it.
  Deliver(3, 2, ResultV2({}, 0xA0, 12));
  ASSERT_TRUE(Drained());
  ASSERT_EQ(Sent().size(), 2u);
  EXPECT_TRUE(SentAs<msg::HXProcessCreate>(0));
  auto result = SentAs<msg::ThreatDetectResult>(1);
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->record().threatId);
  EXPECT_EQ(Log().Count("Threats Handler: failed to process event, id = 100, reason = Property "
                        "'threatId' has 12 bytes, 16 expected"),
            1u);
  EXPECT_TRUE(maps_.images.empty());
  // The context of 0xA0 is still waiting, because the result carried no usable id to claim it
  // with.
  EXPECT_EQ(maps_.downloads.size(), 1u);
}

TEST_F(ThreatsHandlerTest, EmailTransmissionsAreNotImplementedAndMistypedEventsFailAlone) {
  Deliver(107, 0, EmailTransmission(0xA0));
  // An event 5 cut short after its verdict: its properties are missing.
  Payload cut;
  Wz(cut, L"Trojan");
  Deliver(5, 0, cut.data());
  Payload processing;
  Wz(processing, L"Trojan");
  processing.u64(0x44);
  Object(processing, {});
  ThreatIdBytes(processing, 0xA0);
  // The same event id in full, sent after the two failures, shows that a failed event does not
  // stop the ones behind it.
  Deliver(5, 0, processing.data());
  ASSERT_TRUE(Drained());
  EXPECT_EQ(Log().Count("Threats Handler: failed to process event, id = 107, reason = not "
                        "implemented"),
            1u);
  // The text stops before the reason, which comes from the decoding and is not fixed here. The
  // count of 1 also shows that the complete event 5 did not fail.
  EXPECT_EQ(Log().Count("Threats Handler: failed to process event, id = 5, reason = "), 1u);
  ASSERT_EQ(Sent().size(), 1u);
  auto action = SentAs<msg::ThreatProcessing>(0);
  ASSERT_TRUE(action);
  EXPECT_EQ(action->record().objectAction, 0x44u);
  EXPECT_EQ(action->record().threatId, Tid(0xA0));
}

TEST_F(ThreatsHandlerTest, BehaviourEventsCarryTheirFields) {
  Payload file;
  // Neighbouring fields get different values throughout this test, for example T + 1, T + 2 and T
  // + 3 for the times, so that two swapped fields show up in the checks.
  file.u32(1).u64(2).u64(T + 1).u32(3);
  Wz(file, L"C:\\a.txt");
  file.u64(T + 2).u64(T + 3).u64(10);
  Az(file, "m1");
  Az(file, "s1");
  // The second group of name, size and hashes describes the target file, apart from the source
  // file's above.
  Wz(file, L"C:\\b.txt");
  file.u64(11);
  Az(file, "m2");
  Az(file, "s2");
  ThreatIdBytes(file, 0xA0);
  Deliver(101, 0, file.data());
  Payload inject;
  // The 4 is the target's unique pid and the 5 the injection type; the checks below tell them
  // apart from the caller's 1 and 2.
  inject.u32(1).u64(2).u32(3).u64(4).u64(T + 1).u32(5).u32(6);
  Sid(inject, 1);
  Wz(inject, L"C:\\caller.exe");
  inject.u64(T + 2).u32(7);
  Sid(inject, 2);
  Wz(inject, L"C:\\target.exe");
  inject.u64(T + 3);
  ThreatIdBytes(inject, 0xA0);
  Deliver(102, 0, inject.data());
  Payload registry;
  registry.u32(1).u64(2).u64(T + 1);
  Wz(registry, L"\\REGISTRY\\MACHINE\\SOFTWARE\\Run");
  Wz(registry, L"evil");
  // Operation type 2, value type 1, then the value as raw bytes. The trailing zero belongs to the
  // data and must survive.
  registry.u16(2).u16(1).binary({'x', 0});
  ThreatIdBytes(registry, 0xA0);
  Deliver(103, 0, registry.data());
  Payload url;
  url.u32(1).u64(2).u64(T + 1);
  for (const wchar_t* text : {L"http://a/", L"http://r/", L"agent", L"GET", L"a.exe"})
    Wz(url, text);
  url.u64(T + 2).u64(T + 3).u64(99);
  Az(url, "m");
  Az(url, "s");
  ThreatIdBytes(url, 0xA0);
  Deliver(104, 0, url.data());
  Payload connection;
  // An endpoint carries its IP version, 16 bytes of IPv6 address, a 32-bit IPv4 address and a
  // port. Both address fields are present whatever the version says, so the source has version 6
  // and still an IPv4 value.
  connection.u32(1).u64(2).u64(T + 1).u32(6).u8(6).bytes(Filled(0x20, 16)).u32(0x0100007F);
  connection.u32(5000).u8(4).bytes(std::vector<std::uint8_t>(16, 0)).u32(0x0A000001).u32(80);
  ThreatIdBytes(connection, 0xA0);
  Deliver(105, 0, connection.data());
  ASSERT_TRUE(Drained());
  ASSERT_EQ(Sent().size(), 5u);
  auto f = SentAs<msg::HXFileOperation>(0);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->record().operationTime, T + 1);
  EXPECT_EQ(f->record().changeTime, T + 3);
  EXPECT_EQ(f->record().targetFileName, L"C:\\b.txt");
  EXPECT_EQ(f->record().targetSha256, "s2");
  EXPECT_EQ(Log().Count("Threats Handler: [EPP] file operation = 3: PID = 1"), 1u);
  EXPECT_EQ(Log().Count(" [new: file = C:\\b.txt"), 1u);
  auto i = SentAs<msg::HXCodeInject>(1);
  ASSERT_TRUE(i);
  EXPECT_EQ(i->record().targetUniqueProcessId, 4u);
  EXPECT_EQ(i->record().injectionType, 5u);
  EXPECT_EQ(i->record().targetProcessImagePath, L"C:\\target.exe");
  EXPECT_EQ(i->record().targetProcessCreateTime, T + 3);
  auto r = SentAs<msg::HXRegistryOperation>(2);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->record().operationType, 2u);
  EXPECT_EQ(r->record().newValueType, 1u);
  EXPECT_EQ(r->record().newValue, (std::vector<std::uint8_t>{'x', 0}));
  auto u = SentAs<msg::HXURLRequest>(3);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->record().method, L"GET");
  EXPECT_EQ(u->record().fileSize, 99u);
  auto c = SentAs<msg::HXConnectionOperation>(4);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->record().sourceIpVersion, 6u);
  EXPECT_EQ(c->record().sourceIPv6, Filled(0x20, 16));
  // The number arrives as it was written, with no change of byte order.
  EXPECT_EQ(c->record().destinationIPv4, 0x0A000001u);
  EXPECT_EQ(c->record().destinationPort, 80u);
  EXPECT_EQ(c->record().threatId, Tid(0xA0));
}

TEST_F(ThreatsHandlerTest, TheOlderDetectionEventsAndTheWebDownload) {
  ObjectInput o;
  Payload v1;
  Wz(v1, L"Trojan.V1");
  Object(v1, o);
  Deliver(2, 1, v1.data());
  Payload result;
  Wz(result, L"Trojan.V1");
  Object(result, o);
  // In version 1 the status and the untreated reason follow the object part, and no threat id
  // comes after them.
  result.u32(0xd0000026).u32(0);
  Deliver(3, 1, result.data());
  Payload silent;
  // Verdict, the downloader's file id, the download URL, the attacker's address and the local
  // address, in that order.
  for (const wchar_t* text : {L"Not-a-virus", L"file-id", L"http://d/", L"1.2.3.4", L"5.6.7.8"})
    Wz(silent, text);
  silent.u32(17);
  Object(silent, o);
  Deliver(4, 1, silent.data());
  Payload silent2;
  for (const wchar_t* text : {L"Not-a-virus", L"file-id", L"http://d/", L"1.2.3.4", L"5.6.7.8"})
    Wz(silent2, text);
  silent2.u32(17);
  // Version 2 of event 4 differs from version 1 by this AMSI part between the protocol and the
  // object.
  Amsi(silent2, {});
  Object(silent2, o);
  Deliver(4, 2, silent2.data());
  Payload web;
  web.u64(0x1200);
  for (const wchar_t* text : {L"http://get/", L"http://ref/", L"agent", L"GET"}) Wz(web, text);
  web.u64(T);
  ThreatIdBytes(web, 0xA0);
  HxProcess(web, {});
  Deliver(108, 0, web.data());
  ASSERT_TRUE(Drained());
  ASSERT_EQ(Sent().size(), 5u);
  auto detect = SentAs<msg::ThreatDetect>(0);
  ASSERT_TRUE(detect);
  // Version 1 names no technology, so the handler fills in its default for detections.
  EXPECT_EQ(detect->record().detectTechnology, msg::kDetectTechnologyDetect);
  EXPECT_FALSE(detect->record().threatId);
  auto r = SentAs<msg::ThreatDetectResult>(1);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->record().threatStatus, 0xd0000026u);
  auto s1 = SentAs<msg::SilentDetect>(2);
  ASSERT_TRUE(s1);
  EXPECT_EQ(s1->record().detectTechnology, msg::kDetectTechnologySilent);
  EXPECT_EQ(s1->record().object.downloaderUniqueFileId, L"file-id");
  EXPECT_EQ(s1->record().object.downloadUrl, L"http://d/");
  EXPECT_EQ(s1->record().network.attackerNetworkAddress, L"1.2.3.4");
  EXPECT_EQ(s1->record().network.networkProtocol, 17u);
  auto s2 = SentAs<msg::SilentDetect>(3);
  ASSERT_TRUE(s2);
  EXPECT_EQ(s2->record().network.localNetworkAddress, L"5.6.7.8");
  EXPECT_FALSE(s2->record().amsiInfo.content);  // not an AMSI scan mode
  auto download = SentAs<msg::HXProcessCreate>(4);
  ASSERT_TRUE(download);
  EXPECT_EQ(download->record().uniqueProcessId, 0x1200u);
  EXPECT_EQ(download->record().trustedStatus, 0u);
  // 4608 is 0x1200, the unique pid the event starts with.
  EXPECT_EQ(
      Log().Count("Threats Handler: [EPP] image WEB download: UPID = 4608, URL = http://get/"), 1u);
  // Unlike the e-mail download, a web download stores no context, so no later result will wait for
  // it.
  EXPECT_TRUE(maps_.downloads.empty());
}

TEST_F(ThreatsHandlerTest, ThreatsWithoutAResultGiveWayToNewerOnes) {
  // Room for one threat in each map, so the second threat must push out the first.
  ThreatsHandlerMaps small(1);
  auto handler = std::make_unique<ThreatsHandler>(context_, small);
  Deliver(100, 0, ProcessCreate({}, 0xA0), handler.get());
  Deliver(100, 0, ProcessCreate({}, 0xB0), handler.get());
  Deliver(109, 0, EmailDownload(0x1200, L"a@example", 0xA0), handler.get());
  Deliver(109, 0, EmailDownload(0x1200, L"b@example", 0xB0), handler.get());
  ASSERT_TRUE(WaitDrained(*handler));
  // Dropping a table entry costs no message: all four events are still sent.
  EXPECT_EQ(Sent().size(), 4u);
  EXPECT_EQ(Log().Count("Threats Handler: process images table full, oldest threat dropped, "
                        "threat id = " +
                        ThreatKey(Tid(0xA0))),
            1u);
  EXPECT_EQ(Log().Count("Threats Handler: download contexts table full, oldest threat dropped, "
                        "threat id = " +
                        ThreatKey(Tid(0xA0))),
            1u);
  // The newer threat stays and the oldest goes, in both tables independently of each other.
  EXPECT_TRUE(small.images.contains(ThreatKey(Tid(0xB0))));
  EXPECT_TRUE(small.downloads.contains(ThreatKey(Tid(0xB0))));
  EXPECT_EQ(small.images.size(), 1u);
  EXPECT_EQ(small.downloads.size(), 1u);
  // The handler works on the local maps, so it is ended before they go.
  handler.reset();
}

TEST_F(ThreatsHandlerTest, WithTwentyThousandQueuedTheNextEventIsDropped) {
  GatedContext context;
  ThreatsHandlerMaps maps;
  auto handler = std::make_unique<ThreatsHandler>(context, maps);
  const auto ids = Ids(false, 0);
  Deliver(6, 0, ids, handler.get());  // taken by the worker, held in the broker
  // Without this wait the first event could still sit in the queue and take one of its places, and
  // the count below would be off by one.
  ASSERT_TRUE(context.gated.WaitEntered(1));
  // Fills the queue exactly to its bound while the worker is held in the broker; none of these may
  // be dropped yet.
  for (std::uint32_t i = 0; i < ThreatsHandler::kBound; ++i) Deliver(6, 0, ids, handler.get());
  EXPECT_EQ(handler->Statistics().Dropped(), 0u);
  Deliver(6, 0, ids, handler.get());
  EXPECT_EQ(handler->Statistics().Dropped(), 1u);
  // The held event, kBound queued ones and the dropped one: Received counts an event even when the
  // full queue turns it away.
  EXPECT_EQ(handler->Statistics().Received(), ThreatsHandler::kBound + 2);
  // The stop waits for the held event: open first.
  context.gated.Open();
  handler.reset();
}

}  // namespace
}  // namespace VELTA::BL::testing
