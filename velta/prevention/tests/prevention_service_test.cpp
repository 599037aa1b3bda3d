// The prevention service over a host of recording parts: settings section 22
// read from documents in its file layout, the driver's checks asked through
// the real RPC runtime on the service's own endpoint, the verdicts, reports,
// driver flags and registrations they give, and a registration that the
// sensor driver's request channel answers through.
#include "velta/prevention/preventionservice.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "logging/testing/capture_sink.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/testing/wait.h"
#include "platform/base/text.h"
#include "platform/fs/file.h"
#include "platform/fs/path.h"
#include "platform/rpc/runtime.h"
#include "platform/security/wts.h"
#include "settings/section_file.h"
#include "tool/system/velta_error.h"
#include "tool/system_audit/runtime_process_info.h"
#include "tool/trustee_provider/hash_provider.h"
#include "velta/agent.h"
#include "velta/agent_settings.h"
#include "velta/detail/settings_manager.h"
#include "velta/detail/storage_api.h"
#include "velta/event_processor.h"
#include "velta/eventnotifier/message_table.h"
#include "velta/eventnotifier/product_event_writer.h"
#include "velta/kernel/prevention_interface.h"
#include "velta/kernel/sysmon_activity_control.h"
#include "velta/messages/detect_messages.h"
#include "velta/messages/process_messages.h"
#include "velta/prevention/prevention_feature.h"
#include "velta/prevention_rpc/isysmonactivitycontrol_preventionimpl.h"
#include "velta/qvcomm/tests/golden_request.h"
#include "velta/qvcomm/tests/sensor_driver_fixture.h"
#include "velta/sco_verifier.h"
#include "velta/sensor_api.h"

namespace VELTA::BL {
namespace {

namespace rpc = platform::rpc;
using platform::testing::WaitUntil;

// ---- section 22 as its file holds it -----------------------------------------

struct RuleText {
  // Not explicit and with defaults after the target, so a test can write {{2}} for one rule with a
  // bare target, or {{5, "", "", "*.docx"}} for a path rule. The strings come in the order MD5,
  // SHA-256, pattern.
  RuleText(int target, std::string md5 = {}, std::string sha256 = {}, std::string pattern = {},
           bool case_sensitive = false, bool notify = false)
      : target(target),
        md5(std::move(md5)),
        sha256(std::move(sha256)),
        pattern(std::move(pattern)),
        case_sensitive(case_sensitive),
        notify(notify) {}
  int target;
  // An empty text also writes "no" into the matching Use element, so a condition that is switched
  // on with an empty value cannot be expressed through this type.
  std::string md5;      // used when not empty
  std::string sha256;   // used when not empty
  std::string pattern;  // used when not empty
  bool case_sensitive;
  bool notify;
};

// Booleans stand in the section file as these words, not as true and false.
std::string YesNo(bool value) {
  return value ? "yes" : "no";
}

// The "Prevention" document of the settings folder, version 1.3 with rules 1.2.
std::string PreventionDocument(bool enable, int mode, const std::vector<RuleText>& rules,
                               bool notify_on_prevent = false, bool check_sco = false) {
  // Values are pasted in without XML escaping, so a rule's pattern or hash must not contain markup
  // characters such as & or <.
  std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Prevention><__VersionInfo><element>1</"
      "element><element>3</element></__VersionInfo><Enable>" +
      YesNo(enable) + "</Enable><Mode>" + std::to_string(mode) + "</Mode><Rules>";
  // Rules keep the order of the vector, and an empty vector leaves an empty Rules element. Each
  // rule carries its own version block, separate from the one of the section.
  for (const auto& r : rules) {
    text += "<element><__VersionInfo><element>1</element><element>2</element></__VersionInfo>";
    text += "<Target>" + std::to_string(r.target) + "</Target>";
    text += "<UseMd5>" + YesNo(!r.md5.empty()) + "</UseMd5><Md5>" + r.md5 + "</Md5>";
    text +=
        "<UseSha256>" + YesNo(!r.sha256.empty()) + "</UseSha256><Sha256>" + r.sha256 + "</Sha256>";
    text += "<UsePathPattern>" + YesNo(!r.pattern.empty()) + "</UsePathPattern><PathPattern>" +
            r.pattern + "</PathPattern>";
    text += "<RuleName>rule</RuleName><CaseSensitive>" + YesNo(r.case_sensitive) +
            "</CaseSensitive><NotifyUser>" + YesNo(r.notify) + "</NotifyUser></element>";
  }
  text +=
      "</Rules><BaseSettings><__VersionInfo><element>1</element><element>0</element></"
      "__VersionInfo><Revision>1</Revision></BaseSettings><NotifyOnPrevent>" +
      YesNo(notify_on_prevent) + "</NotifyOnPrevent><CheckScoObjects>" + YesNo(check_sco) +
      "</CheckScoObjects></Prevention>";
  return text;
}

// ---- recording parts ---------------------------------------------------------

class FakeSensor : public Kernel::ISensorProcess {
 public:
  std::vector<std::shared_ptr<system_audit::runtime_process_info>> EnumerateProcesses() override {
    std::lock_guard lock(mutex);
    return running;
  }
  // Looks the pid up in running and gives null for one that is not listed. That is how a test has
  // a process whose parent is gone: it leaves the parent out of the list.
  std::shared_ptr<system_audit::runtime_process_info> QueryProcessInformation(DWORD pid) override {
    std::lock_guard lock(mutex);
    for (const auto& p : running)
      if (p->pid() == pid) return p;
    return nullptr;
  }
  std::vector<Kernel::ProcessListElement> QueryProcessList() override { return {}; }
  HRESULT TerminateProcess(DWORD, DWORD, bool) override { return S_OK; }
  bool ResumeProcess(DWORD) override { return true; }
  bool SuspendProcess(DWORD) override { return true; }
  // The map's operator[] adds a zero entry for an unknown pid, so even this query changes the map
  // and needs the lock.
  std::uint64_t QueryProcessFlags(DWORD pid) override {
    std::lock_guard lock(mutex);
    return flags[pid];
  }
  // Replaces the whole value, as opposed to setting single bits. A caller that wants to change one
  // bit has to query, modify and write back, otherwise the process loses its other flags; the
  // 0x100 of pid 10 in the first test checks this.
  bool SetProcessFlags(DWORD pid, std::uint64_t value) override {
    std::lock_guard lock(mutex);
    flags[pid] = value;
    return true;
  }
  void SetConfigFlags(std::uint64_t) override {}
  std::uint64_t QueryConfigFlags() override { return 0; }
  std::vector<std::wstring> QueryProcessEnvironment(DWORD) override { return {}; }
  void SetFileControlFlags(const wchar_t*, std::uint64_t, std::uint64_t*, std::uint64_t*) override {
  }
  void RemoveFileControlFlags(const wchar_t*) override {}
  void UpdateFileControlFlagsRevision() override {}
  void QueryFileControlFlagsRevision(std::uint64_t*) override {}

  // The tests' view of the flags, under the same lock, because checks write them on the threads of
  // the RPC runtime.
  std::uint64_t Flags(DWORD pid) {
    std::lock_guard lock(mutex);
    return flags[pid];
  }
  std::mutex mutex;
  std::map<DWORD, std::uint64_t> flags;
  std::vector<std::shared_ptr<system_audit::runtime_process_info>> running;
};

// The pid, a number derived from it and the image path vary; the remaining arguments are fixed or
// empty. Tests therefore identify a process by its pid or its path and should not compare other
// properties.
std::shared_ptr<system_audit::runtime_process_info> Running(std::uint32_t pid,
                                                            const std::wstring& image) {
  return std::make_shared<system_audit::runtime_process_info>(
      pid, pid * 16, image, L"", std::vector<std::uint8_t>(), std::vector<std::uint8_t>(), image, 0,
      0, std::vector<std::uint8_t>(16, 0), 0, 1, 0, 0, 0, 0, 0, L"", L"",
      std::vector<std::uint8_t>(), 0, 0, L"", L"", std::vector<std::uint8_t>(), L"");
}

// Gives one settable answer for processes and files and keeps the flags of the last call. The
// values are atomic because the checks arrive on runtime threads. Flags that are still 0 tell a
// test that the verifier was not asked.
class FakeSco : public ISystemCriticalObjectsVerifier {
 public:
  int CheckProcess(std::uint32_t flags, const ScoProcess&) override {
    process_flags = flags;
    return answer;
  }
  int CheckFile(std::uint32_t flags, const ScoFile&) override {
    file_flags = flags;
    return answer;
  }
  std::atomic<int> answer{kScoNotCritical};
  std::atomic<std::uint32_t> process_flags{0};
  std::atomic<std::uint32_t> file_flags{0};
};

// Claims to be active and subscribed to everything, so no event is held back for lack of a
// consumer, and keeps the events in the order of arrival. Tests depend on that order when they
// expect creation events ahead of the block.
class FakeBroker : public telemetry::broker::EventProcessor {
 public:
  bool Process(const std::shared_ptr<telemetry::broker::Event>& event) override {
    std::lock_guard lock(mutex);
    events.push_back(event);
    return true;
  }
  bool IsActive() const override { return true; }
  bool IsSubscribed(std::uint32_t) const override { return true; }
  std::vector<std::uint32_t> GetConsumers() const override { return {}; }
  // Returns a copy and leaves the list as it is. A test that wants to look at one request alone
  // clears events first.
  std::vector<std::shared_ptr<telemetry::broker::Event>> Taken() {
    std::lock_guard lock(mutex);
    return events;
  }
  std::mutex mutex;
  std::vector<std::shared_ptr<telemetry::broker::Event>> events;
};

// Shared between the host and the fake below, so the counters can still be read after the service
// has dropped its registration, for example to see that it was stopped.
struct Registration {
  std::wstring object;
  std::wstring endpoint;
  std::uint32_t mask = 0;
  std::uint32_t timeout = 0;
  int started = 0;
  int stopped = 0;
  int invalidated = 0;
};

class FakeRegistration : public ISysmonActivityControl {
 public:
  explicit FakeRegistration(std::shared_ptr<Registration> record) : record_(std::move(record)) {}
  void Start() override { ++record_->started; }
  bool Stop() override {
    ++record_->stopped;
    return true;
  }
  void InvalidateVerdictCache() override { ++record_->invalidated; }

 private:
  std::shared_ptr<Registration> record_;
};

// Stands in for the agent. Settings come from a text held in memory, signals and events are
// recorded, and the driver registration is a fake unless real_registration is set.
class TestHost : public PreventionServiceHost {
 public:
  bool IsShuttingDown() override { return shutting_down; }
  // Parses the text anew on each call with the reader of real section files, so the tests cover
  // the stored layout as well. Without a document it returns false, the answer for settings that
  // cannot be read.
  bool ReadSettings(Settings::PreventionSettings& out) override {
    std::lock_guard lock(mutex);
    if (!document) return false;
    const std::vector<std::uint8_t> bytes(document->begin(), document->end());
    Settings::ReadSectionDocument(out, bytes, L"Prevention", Settings::XmlBackEnd::Libxml);
    return true;
  }
  // Recorded at once on the calling thread, unlike the agent's later delivery on its worker, so a
  // test can look at the list right after Apply.
  void RaiseEnabled(std::shared_ptr<const Settings::PreventionSettings> settings) override {
    std::lock_guard lock(mutex);
    raised.push_back("enabled");
    last_raised = std::move(settings);
  }
  void RaiseDisabled(std::shared_ptr<const Settings::PreventionSettings> settings) override {
    std::lock_guard lock(mutex);
    raised.push_back("disabled");
    last_raised = std::move(settings);
  }
  // Keeps the handler and hands back an empty connection. Tests call changed themselves with a
  // section id, and they rely on the settings being applied by the time that call returns.
  SignalConnection SubscribeSettingsChanged(std::function<void(std::uint32_t)> handler) override {
    changed = std::move(handler);
    return SignalConnection();
  }
  std::shared_ptr<Kernel::ISensorProcess> Sensor() override { return sensor; }
  std::shared_ptr<ISystemCriticalObjectsVerifier> ScoVerifier() override { return sco; }
  ImageTrackChangesStore* ImageCache() override { return nullptr; }
  void WriteEvent(std::uint16_t id, const PreventionRecord& record) override {
    std::lock_guard lock(mutex);
    events.emplace_back(id, record);
  }
  telemetry::broker::EventProcessor& BrokerProxy() override { return broker; }
  // A fixed prefix replaces the account lookup and makes the user name in a record predictable:
  // S-1-5-21-1-2-3-1001 becomes DOMAIN\S-1-5-21-1-2-3-1001. An empty SID stays empty.
  std::wstring AccountName(const std::wstring& sid) override {
    return sid.empty() ? L"" : L"DOMAIN\\" + sid;
  }
  std::unique_ptr<ISysmonActivityControl> CreateSensorRegistration(const std::wstring& object,
                                                                   const std::wstring& endpoint,
                                                                   std::uint32_t mask,
                                                                   std::uint32_t timeout) override {
    // The driver tests want the genuine registration, so the call goes on to the base class and
    // nothing is added to registrations.
    if (real_registration)
      return PreventionServiceHost::CreateSensorRegistration(object, endpoint, mask, timeout);
    auto record = std::make_shared<Registration>();
    record->object = object;
    record->endpoint = endpoint;
    record->mask = mask;
    record->timeout = timeout;
    std::lock_guard lock(mutex);
    registrations.push_back(record);
    return std::make_unique<FakeRegistration>(record);
  }

  // Changes just the stored text. The service sees it at the next application of its settings.
  void SetDocument(std::string text) {
    std::lock_guard lock(mutex);
    document = std::move(text);
  }
  std::vector<std::pair<std::uint16_t, PreventionRecord>> Events() {
    std::lock_guard lock(mutex);
    return events;
  }
  std::vector<std::string> Raised() {
    std::lock_guard lock(mutex);
    return raised;
  }

  // Guards the document, the raised signals, the events and the registrations, since events are
  // written on runtime threads while the test thread reads.
  std::mutex mutex;
  std::optional<std::string> document;
  bool shutting_down = false;
  bool real_registration = false;
  std::vector<std::string> raised;
  std::shared_ptr<const Settings::PreventionSettings> last_raised;
  std::function<void(std::uint32_t)> changed;
  std::shared_ptr<FakeSensor> sensor = std::make_shared<FakeSensor>();
  std::shared_ptr<FakeSco> sco = std::make_shared<FakeSco>();
  FakeBroker broker;
  std::vector<std::pair<std::uint16_t, PreventionRecord>> events;
  std::vector<std::shared_ptr<Registration>> registrations;
};

// ---- the driver's requests, laid out from the record tables ------------------

class RequestBytes {
 public:
  // Starts with a zeroed fixed part of the given size. Texts and byte arrays are appended behind
  // it, so their offsets begin at that size.
  explicit RequestBytes(std::size_t fixed) : bytes_(fixed) {}
  // Writes the value little-endian: 0xABC at width 8 gives BC 0A and six zero bytes. The place
  // must lie inside the bytes that exist already, because nothing is grown here.
  RequestBytes& Number(std::size_t at, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) bytes_[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    return *this;
  }
  // The count is given in UTF-16 units and not in bytes, so 14 encoded bytes are counted as 7.
  RequestBytes& Text(std::size_t at, const std::wstring& text) {
    const auto data = platform::Utf16LeEncode(text);
    return Counted(at, data, data.size() / 2, 2);
  }
  RequestBytes& Bytes(std::size_t at, const std::vector<std::uint8_t>& data, int width = 2) {
    return Counted(at, data, data.size(), width);
  }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  // Writes the count at the given place and, four bytes further, the offset of the data from the
  // start of the buffer. The offset has to be taken before the data is appended. With a fixed part
  // of 264, a first text of 20 bytes gets offset 264 and the next item 284; there is no padding
  // between them.
  RequestBytes& Counted(std::size_t at, const std::vector<std::uint8_t>& data, std::size_t count,
                        int width) {
    Number(at, count, width);
    Number(at + 4, bytes_.size(), 4);
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    return *this;
  }
  std::vector<std::uint8_t> bytes_;
};

// S-1-5-21-1-2-3-1001.
const std::vector<std::uint8_t> kSid = {1, 5, 0, 0, 0, 0, 0, 5, 21, 0, 0,    0, 1, 0,
                                        0, 0, 2, 0, 0, 0, 3, 0, 0,  0, 0xE9, 3, 0, 0};
// Must stay in step with kImageMd5Text and kImageShaText below: requests carry these bytes, rules
// carry the texts, and a rule matches only while both spell the same digest.
const std::vector<std::uint8_t> kImageMd5(16, 0x5d);
const std::vector<std::uint8_t> kImageSha(32, 0x5a);
constexpr const char* kImageMd5Text = "5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d";

// An aggregate with defaults at its end, so {kNotepad, L"notepad"} is a complete start in session
// 1 with pid 0x44. A test adds further members, in this order, when it needs another pid or
// digest.
struct Start {
  std::wstring image;  // kernel path
  std::wstring command_line;
  std::uint32_t session = 1;
  std::uint32_t pid = 0x44;
  std::vector<std::uint8_t> md5 = kImageMd5;
  std::vector<std::uint8_t> sha256 = kImageSha;
};
// The categorization is kept per image MD5: each image of a test has its own.
const std::vector<std::uint8_t> kCscriptMd5(16, 0xc5);
const std::vector<std::uint8_t> kWinwordMd5(16, 0xd0);
constexpr const char* kImageShaText =
    "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a";

// Builds the start request for procedure 0. The parent is always pid 0x33 with the image C:\p.exe,
// which is why tests that expect the parent's creation event put a process with that pid into the
// sensor's list.
std::vector<std::uint8_t> ProcessRequest(const Start& s) {
  RequestBytes r(264);
  r.Number(0, 9, 4).Number(8, 0xABC, 8).Number(16, s.pid, 4).Number(24, 0x4444, 8);
  r.Text(32, s.image).Text(40, s.command_line).Text(48, L"C:\\work");
  r.Bytes(56, kSid).Bytes(64, s.md5).Bytes(72, s.sha256);
  r.Number(80, 0, 8).Number(88, 0x1234567890, 8).Number(96, s.session, 4);
  r.Number(128, 0x33, 4).Number(136, 0x3333, 8).Text(144, L"C:\\p.exe");
  // The seventh 8-byte slot of the group that starts at 176, so the reference lies at 224. The
  // deny's record is expected to return this text as the original file name.
  r.Text(176 + 8 * 6, L"orig.exe");
  return r.bytes();
}

// Builds the file request for procedure 2. The digests belong to the program that opens the file,
// pid 0x55, not to the file itself, so a digest of the file has to come from the service's own
// reading. The MD5 parameter matters because the category of an opener is remembered under it.
std::vector<std::uint8_t> FileRequest(const std::wstring& opener, const std::wstring& path,
                                      std::uint32_t session = 1,
                                      const std::vector<std::uint8_t>& md5 = kImageMd5) {
  RequestBytes r(96);
  r.Number(0, 5, 4).Number(8, 0x77, 8).Number(16, 0x55, 4).Number(24, 0x5555, 8);
  r.Text(32, opener).Text(40, L"opener");
  r.Bytes(48, md5).Bytes(56, kImageSha);
  r.Text(64, path).Number(72, session, 4).Bytes(76, kSid);
  return r.bytes();
}

// The verdict stays empty when the call failed, so comparing it with an expected value fails
// instead of passing on a leftover number.
struct Answer {
  rpc::RPC_STATUS status = 0;
  std::optional<std::uint32_t> verdict;
};

// ---- the fixture ---------------------------------------------------------------

class PreventionServiceTest : public platform::testing::HostRootTest {
 protected:
  // The order counts: the service has to exist before its parts can be made to take the log
  // channel, and the lasting capture is set up after the temporary one has ended.
  void SetUp() override {
    HostRootTest::SetUp();
    platform::fs::ResetVolumesForTesting();
    InstallVeltaMessageTable();
    service_ = std::make_unique<PreventionService>(host_);
    {
      // The service's parts and the routines take their channel first (each
      // configures it then); the capture then stays on it.
      logging::testing::ScopedCapture first("bl");
      service_->Initialize();
      service_->NotifyUser(0, L"", 0, false);
      // Called so that this routine takes its channel as well. A null binding has no client to
      // impersonate, so the expected outcome is the exception.
      EXPECT_THROW(ImpersonateRpcClientToken(nullptr), VELTA::ProductError);
    }
    capture_ = std::make_unique<logging::testing::ScopedCapture>("bl");
  }
  // The service goes first, while the RPC runtime it registered with and the log capture are still
  // there. Resetting the runtime earlier would pull it away under a service that may still be
  // serving.
  void TearDown() override {
    service_.reset();
    rpc::testing::ResetRuntime();
    capture_.reset();
    platform::fs::ResetVolumesForTesting();
    HostRootTest::TearDown();
  }
  logging::testing::CaptureSink& log() { return capture_->sink(); }

  // The first call goes through CompleteInitialization, which subscribes and applies once; later
  // calls store the text and fire the change of section 22. Tests can thus describe a sequence of
  // settings with the same call. The assertion leaves just this helper, not the test that called
  // it.
  void Apply(const std::string& document) {
    host_.SetDocument(document);
    if (!started_) {
      started_ = true;
      service_->CompleteInitialization();
    } else {
      ASSERT_TRUE(host_.changed);
      host_.changed(22);
    }
  }

  // Makes a genuine client call over local RPC to the service's endpoint. Procedure 0 asks about a
  // process start, 1 about a section and 2 about a file open. EXPECT is used throughout because
  // ASSERT cannot return from a function that has a result.
  Answer Ask(std::uint16_t procedure, const std::vector<std::uint8_t>& payload) {
    std::wstring text;
    EXPECT_EQ(rpc::RpcStringBindingCompose(kPreventionObjectUuid, L"ncalrpc", nullptr,
                                           service_->EndpointName().c_str(), nullptr, &text),
              rpc::RPC_S_OK);
    rpc::BindingHandle binding;
    EXPECT_EQ(rpc::RpcBindingFromStringBinding(text, &binding), rpc::RPC_S_OK);
    // Calls are made authenticated and encrypted, at the packet privacy level.
    EXPECT_EQ(rpc::RpcBindingSetAuthInfoEx(binding, nullptr, rpc::RPC_C_AUTHN_LEVEL_PKT_PRIVACY,
                                           rpc::RPC_C_AUTHN_WINNT, nullptr, rpc::RPC_C_AUTHZ_NONE,
                                           nullptr),
              rpc::RPC_S_OK);
    std::vector<std::uint8_t> out;
    Answer answer;
    answer.status = rpc::RpcCall(
        binding, Prevention::kPreventionInterface, procedure, nullptr,
        Prevention::EncodeRequest(payload.data(), static_cast<std::uint32_t>(payload.size())),
        &out);
    // Decoded just after a successful call; otherwise the output buffer holds no reply.
    if (answer.status == rpc::RPC_S_OK) answer.verdict = Prevention::DecodeVerdict(out);
    return answer;
  }
  // An empty result means that the call itself failed, which differs from every verdict a test
  // compares with.
  std::optional<std::uint32_t> AskProcess(const Start& start) {
    return Ask(0, ProcessRequest(start)).verdict;
  }

  // A file below C:, made with its text; its SHA-256 in hexadecimal.
  std::string MakeFile(const std::string& relative, const std::string& text) {
    const auto host_path = drive_c() / relative;
    std::filesystem::create_directories(host_path.parent_path());
    // Binary mode keeps the bytes as given, and the temporary stream closes at the end of the
    // statement, so the content is on disk before the hash below is taken.
    std::ofstream(host_path, std::ios::binary) << text;
    // Turns the relative path into the form the service sees: s/one.js becomes C:\s\one.js.
    std::wstring windows = L"C:\\" + platform::Utf8ToWide(relative);
    for (auto& c : windows)
      if (c == L'/') c = L'\\';
    return platform::WideToUtf8(tool::crypt::get_hash_provider()->file_sha256(windows));
  }

  // The ids in the order in which the service wrote the events, so a test compares kind, number
  // and order in one step.
  std::vector<std::uint16_t> EventIds() {
    std::vector<std::uint16_t> ids;
    for (const auto& [id, record] : host_.Events()) ids.push_back(id);
    return ids;
  }
  template <class Message>
  std::vector<const Message*> Sent() {
    // The pointers do not own anything. They stay valid while the broker's list holds the events,
    // so a test must not use them after clearing that list.
    std::vector<const Message*> found;
    for (const auto& event : host_.broker.Taken())
      if (const auto* m = dynamic_cast<const Message*>(event.get())) found.push_back(m);
    return found;
  }

  // Declared ahead of the service, which keeps a reference to it, so that the host is destroyed
  // last.
  TestHost host_;
  std::unique_ptr<PreventionService> service_;
  std::unique_ptr<logging::testing::ScopedCapture> capture_;
  bool started_ = false;
};

// Images arrive as kernel paths. The record of a denied start is expected to show the drive-letter
// form, C:\Windows\notepad.exe for this one.
const std::wstring kNotepad = L"\\Device\\HarddiskVolume1\\Windows\\notepad.exe";
const std::wstring kCscript = L"\\Device\\HarddiskVolume1\\Windows\\cscript.exe";
const std::wstring kWinword = L"\\Device\\HarddiskVolume1\\Office\\winword.exe";

TEST_F(PreventionServiceTest, EnableOffServesNothingAndSwitchingOnAndOffFollowsTheSection) {
  // Mode 2 is prevent, and the single rule has target 2, process starts, without further
  // conditions.
  Apply(PreventionDocument(false, 2, {{2}}));
  EXPECT_FALSE(service_->IsEnabled());
  EXPECT_TRUE(host_.registrations.empty());
  EXPECT_TRUE(host_.Raised().empty());
  // With prevention off no server answers on the endpoint, so the call has to fail rather than
  // return an allow.
  EXPECT_NE(Ask(0, ProcessRequest({kNotepad, L"notepad"})).status, rpc::RPC_S_OK);
  // The filter is rebuilt even while prevention stays off.
  ASSERT_NE(service_->Filter(), nullptr);

  // On: the server starts, the running processes are hooked, the driver
  // learns the endpoint for process starts only, the signal goes once.
  host_.sensor->running = {Running(10, L"C:\\Windows\\cscript.exe"),
                           Running(11, L"C:\\Windows\\notepad.exe")};
  // 0x4 is the flag that keeps file-open requests away and 0x100 an unrelated bit. The interpreter
  // should lose the first and keep the second, 0x104 becoming 0x100, while notepad, which starts
  // at 0, should gain 0x4.
  host_.sensor->flags[10] = 0x4 | 0x100;
  Apply(PreventionDocument(true, 2, {{2}}));
  EXPECT_TRUE(service_->IsEnabled());
  ASSERT_EQ(host_.registrations.size(), 1u);
  const auto first = host_.registrations[0];
  EXPECT_EQ(first->object, L"5ec90aef-1a5f-44e5-bc33-51aff2138bb2");
  EXPECT_EQ(first->endpoint, service_->EndpointName());
  EXPECT_EQ(first->endpoint.size(), 36u);
  // Target 2 sets the flag 0x2, which is not about files, scripts or documents, so the mask holds
  // process starts alone.
  EXPECT_EQ(first->mask, 0x1u);
  EXPECT_EQ(first->timeout, 3000u);
  EXPECT_EQ(first->started, 1);
  EXPECT_EQ(first->invalidated, 1);
  EXPECT_EQ(host_.Raised(), std::vector<std::string>{"enabled"});
  ASSERT_TRUE(host_.last_raised);
  EXPECT_TRUE(host_.last_raised->Enable.Get());
  EXPECT_EQ(host_.sensor->Flags(10), 0x100u) << "an interpreter's file opens are asked about";
  EXPECT_EQ(host_.sensor->Flags(11), 0x4u);
  EXPECT_EQ(AskProcess({kNotepad, L"notepad"}), PreventionCodes::kDenyCached);
  EXPECT_EQ(log().Count("400 Prevention: RPC endpoint was registered: eventMask=0x1, timeout=3000"),
            1u);

  // Another section changes nothing; the same rules renew no registration.
  host_.changed(21);
  Apply(PreventionDocument(true, 2, {{2}}));
  EXPECT_EQ(host_.registrations.size(), 1u);
  // Verdicts that the driver has cached come from the previous rules, so each application drops
  // them, even when the registration itself is kept.
  EXPECT_EQ(first->invalidated, 2);

  // File targets added while on: registered anew, with file opens.
  Apply(PreventionDocument(true, 2, {{2}, {0, "", "", "C:\\*"}}));
  // The added rule has target 0 and brings the flags 0x2 | 0x4 | 0x10. Script and document flags
  // add 0x4 to the mask, 0x1 becoming 0x5. The mask is handed over when a registration is made, so
  // the old one is stopped and another takes its place.
  ASSERT_EQ(host_.registrations.size(), 2u);
  EXPECT_EQ(first->stopped, 1);
  EXPECT_EQ(host_.registrations[1]->mask, 0x5u);
  EXPECT_EQ(host_.registrations[1]->endpoint, service_->EndpointName());
  EXPECT_EQ(host_.registrations[1]->invalidated, 1);
  // The signal marks the change from off to on. New rules while prevention is on do not raise it
  // again.
  EXPECT_EQ(host_.Raised(), std::vector<std::string>{"enabled"});

  // Off: unregistered, the server's routines gone, the signal goes.
  Apply(PreventionDocument(false, 2, {{2}}));
  EXPECT_FALSE(service_->IsEnabled());
  EXPECT_EQ(host_.registrations[1]->stopped, 1);
  EXPECT_FALSE(service_->IsRegisteredWithSensor());
  EXPECT_EQ(host_.Raised(), (std::vector<std::string>{"enabled", "disabled"}));
  EXPECT_NE(Ask(0, ProcessRequest({kNotepad, L"notepad"})).status, rpc::RPC_S_OK);

  // On again: the same endpoint name serves again.
  Apply(PreventionDocument(true, 2, {{2}}));
  // The name is a constant member of the service, so it survives a stop and a new start.
  EXPECT_EQ(host_.registrations.back()->endpoint, first->endpoint);
  EXPECT_EQ(AskProcess({kNotepad, L"notepad"}), PreventionCodes::kDenyCached);
  // Shutdown has to do the work of switching off: the registration is stopped and the endpoint no
  // longer answers.
  service_->Shutdown();
  EXPECT_EQ(host_.registrations.back()->stopped, 1);
  EXPECT_NE(Ask(0, ProcessRequest({kNotepad, L"notepad"})).status, rpc::RPC_S_OK);
}

TEST_F(PreventionServiceTest, UnreadableSettingsAndShutdownChangeNothing) {
  host_.document.reset();
  service_->CompleteInitialization();
  EXPECT_EQ(log().Count("200 Prevention: unable to load PreventionService settings: settings was "
                        "not applyed"),
            1u);
  // The settings were never read, so no filter was built. This differs from readable settings with
  // prevention off, which do build one.
  EXPECT_EQ(service_->Filter(), nullptr);
  // From here the document is valid and enables prevention, so the shutdown flag alone is what
  // keeps the service off.
  host_.SetDocument(PreventionDocument(true, 2, {{2}}));
  host_.shutting_down = true;
  host_.changed(22);
  EXPECT_FALSE(service_->IsEnabled());
  EXPECT_EQ(log().Count("400 Prevention: apply settings canceled: shutdown in progress"), 1u);
}

// A server that did not start leaves prevention off: nothing registered with
// the driver, no signal; the next settings application starts it.
TEST_F(PreventionServiceTest, AnRpcServerThatDidNotStartLeavesPreventionOffUntilTheNextChange) {
  // Someone else's manager of the interface and type: the registration is refused.
  rpc::RPC_MGR_EPV other;
  other.routines = [](const rpc::CallContext&, const std::vector<std::uint8_t>&,
                      std::vector<std::uint8_t>*) -> rpc::RPC_STATUS { return rpc::RPC_S_OK; };
  // The same interface with the same manager type but a different set of routines, which occupies
  // the place the service needs.
  ASSERT_EQ(rpc::RpcServerRegisterIfEx(Prevention::kPreventionInterface, &kPreventionManagerType,
                                       other, 0, rpc::RPC_C_LISTEN_MAX_CALLS_DEFAULT, nullptr),
            rpc::RPC_S_OK);
  Apply(PreventionDocument(true, 2, {{2}}));
  EXPECT_FALSE(service_->IsEnabled());
  EXPECT_TRUE(host_.registrations.empty());
  EXPECT_FALSE(service_->IsRegisteredWithSensor());
  EXPECT_TRUE(host_.Raised().empty());
  EXPECT_EQ(log().Count("200 Prevention: unable to start RPC server: "), 1u);
  EXPECT_EQ(log().Count("200 Prevention: not started: the RPC server is not running; the next "
                        "settings application tries again"),
            1u);

  // Frees the place again. The document applied next is the same as before, which shows that the
  // retry does not depend on a change in the settings.
  ASSERT_EQ(
      rpc::RpcServerUnregisterIf(&Prevention::kPreventionInterface, &kPreventionManagerType, false),
      rpc::RPC_S_OK);
  Apply(PreventionDocument(true, 2, {{2}}));
  EXPECT_TRUE(service_->IsEnabled());
  ASSERT_EQ(host_.registrations.size(), 1u);
  EXPECT_EQ(host_.registrations[0]->endpoint, service_->EndpointName());
  EXPECT_EQ(host_.Raised(), std::vector<std::string>{"enabled"});
  EXPECT_EQ(AskProcess({kNotepad, L"notepad"}), PreventionCodes::kDenyCached);
}

struct VerdictCase {
  const char* what;
  int mode;
  std::wstring image;
  std::uint32_t verdict;
  std::vector<std::uint16_t> events;
  bool blocked_message;
};

TEST_F(PreventionServiceTest, ProcessVerdictsByModeAndCategory) {
  // Verdicts are sums of bits: 0x11000002 is cache, audit and allow, 0x1000002 the same without
  // cache, 0x10000004 cache and deny, 0x4 a bare deny. An interpreter's answer depends on its
  // scripts as well as its image, so its rows lack the cache bit.
  const VerdictCase cases[] = {
      {"audit, no interpreter", 1, kNotepad, 0x11000002, {43}, false},
      {"audit, interpreter", 1, kCscript, 0x1000002, {43}, false},
      {"prevent, no interpreter", 2, kNotepad, 0x10000004, {42}, true},
      {"prevent, interpreter", 2, kCscript, 0x4, {42}, true},
      {"unknown mode denies", 0, kNotepad, 0x10000004, {42}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row is judged by its own events and messages, so what the row before left behind is
    // removed first.
    host_.events.clear();
    host_.broker.events.clear();
    // One rule of target 0 with the SHA-256 that the requests carry by default, so notepad and
    // cscript both match and just the mode and the category differ between rows.
    Apply(PreventionDocument(true, c.mode, {{0, "", kImageShaText}}));
    // The interpreter needs an MD5 of its own. Categories are remembered per MD5, so sharing
    // notepad's would give cscript the category already stored for notepad.
    EXPECT_EQ(
        AskProcess({c.image, L"x.exe", 1, 0x44, c.image == kCscript ? kCscriptMd5 : kImageMd5}),
        c.verdict);
    EXPECT_EQ(EventIds(), c.events);
    const auto blocked = Sent<Messages::CreateProcessBlocked>();
    EXPECT_EQ(blocked.size(), c.blocked_message ? 1u : 0u);
    // A start denied for its own image sends the block alone. The creation events accompany a
    // block that names a script or document.
    EXPECT_TRUE(Sent<Messages::ProcessCreation>().empty());
  }
  // The deny's record and message.
  const auto all = host_.Events();
  // The reference points into the local copy made just above, which must outlive it. The last
  // entry comes from the last row, the one with the unknown mode.
  const auto& [id, record] = all.back();
  EXPECT_EQ(id, 42);
  EXPECT_EQ(record.process_id, 0x44u);
  EXPECT_EQ(record.process_image_path, L"C:\\Windows\\notepad.exe");
  EXPECT_EQ(record.blocked_file_path, L"");
  EXPECT_EQ(record.process_md5, platform::Utf8ToWide(kImageMd5Text));
  EXPECT_EQ(record.user_name, L"DOMAIN\\S-1-5-21-1-2-3-1001");
  EXPECT_EQ(record.original_file_name, L"orig.exe");
  const auto blocked = Sent<Messages::CreateProcessBlocked>();
  ASSERT_EQ(blocked.size(), 1u);
  // The code is the number of the process target. The block has no script here because the image
  // itself was denied.
  EXPECT_EQ(blocked[0]->code(), 2u);
  EXPECT_FALSE(blocked[0]->script());
  EXPECT_EQ(blocked[0]->target()->pid(), 0x44u);
  EXPECT_EQ(blocked[0]->target()->image_path(), L"C:\\Windows\\notepad.exe");
  // No rule asked for a box and NotifyOnPrevent is off.
  EXPECT_TRUE(log().WaitFor("400 Prevention: notify user:false session: 1"));
  // Looked at after the notify line has been logged, so the notification has been handled when the
  // list is found empty.
  EXPECT_TRUE(platform::security::testing::SentMessages().empty());
  // Unmatched: an allow the driver may cache, for an interpreter one it may not.
  EXPECT_EQ(AskProcess({kNotepad, L"x", 1, 0x44, kImageMd5, {1}}), PreventionCodes::kAllowCached);
  // The SHA-256 {2} misses the rule, yet the interpreter's allow still comes without the cache
  // bit, so the driver has to ask again at its next start.
  EXPECT_EQ(AskProcess({kCscript, L"x", 1, 0x45, kCscriptMd5, {2}}), PreventionCodes::kAllow);
}

TEST_F(PreventionServiceTest, TheWalkOfAnInterpretersScriptsDeniesOnTheFirstMatch) {
  MakeFile("s/one.js", "one");
  const std::string two = MakeFile("s/two.js", "two");
  // Target 3 with the digest of two.js and notify set. one.js does not match, so the walk has to
  // go on past it before it denies.
  Apply(PreventionDocument(true, 2, {{3, "", two, "", false, true}}));
  // The parent named in the request. Without this entry there would be no information from which
  // to build its creation event.
  host_.sensor->running = {Running(0x33, L"C:\\p.exe")};
  EXPECT_EQ(AskProcess({kCscript, L"cscript.exe C:\\s\\one.js C:\\s\\two.js \\\\.\\pipe\\x.js"}),
            PreventionCodes::kDeny);
  // The denied request is a process start, so the event is 42 even though a script was the reason.
  ASSERT_EQ(EventIds(), std::vector<std::uint16_t>{42});
  const auto all = host_.Events();
  const auto& record = all[0].second;
  EXPECT_EQ(record.blocked_file_path, L"C:\\s\\two.js");
  // The record joins the path of the script with the digests of the interpreter.
  EXPECT_EQ(record.process_sha256, platform::Utf8ToWide(kImageShaText));
  EXPECT_EQ(record.process_md5, platform::Utf8ToWide(kImageMd5Text));
  // The creation events of the parent and the process come first, then the block.
  const auto events = host_.broker.Taken();
  // The order matters to a consumer: the block refers to a process, and that process refers to its
  // parent, so each is announced before it is used.
  ASSERT_EQ(events.size(), 3u);
  const auto* parent = dynamic_cast<const Messages::ProcessCreation*>(events[0].get());
  const auto* process = dynamic_cast<const Messages::ProcessCreation*>(events[1].get());
  const auto* blocked = dynamic_cast<const Messages::CreateProcessBlocked*>(events[2].get());
  ASSERT_TRUE(parent && process && blocked);
  EXPECT_EQ(parent->process()->pid(), 0x33u);
  EXPECT_EQ(process->process()->pid(), 0x44u);
  EXPECT_EQ(process->parent()->pid(), 0x33u);
  EXPECT_EQ(blocked->code(), 2u);
  ASSERT_TRUE(blocked->script());
  EXPECT_EQ(blocked->script()->path, L"C:\\s\\two.js");
  // The hash is checked by computing it again from the path and the script's SHA-256, so a change
  // in either input would show.
  EXPECT_EQ(blocked->script_hash(), tool::crypt::get_hash_provider()->salted_sha256(
                                        L"C:\\s\\two.js", blocked->script()->sha256));
  // The rule asked for the box: the session's user sees it.
  const auto boxes = platform::security::testing::SentMessages();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_NE(boxes[0].find("Application was blocked."), std::string::npos) << boxes[0];
  EXPECT_NE(boxes[0].find("has prevented execution of file C:"), std::string::npos) << boxes[0];
  // The pipe stands behind two.js on the command line and must leave no trace as a script in the
  // log.
  EXPECT_EQ(log().Count("script file: \\\\.\\pipe\\x.js"), 0u);

  // Audit: each matched script is reported and allowed; no message, no box.
  host_.events.clear();
  host_.broker.events.clear();
  Apply(PreventionDocument(true, 1, {{3, "", two}}));
  // Audit and allow without the cache bit. Of the two scripts, one.js matches no rule, so a single
  // event 43 is written.
  EXPECT_EQ(AskProcess({kCscript, L"cscript.exe C:\\s\\one.js C:\\s\\two.js"}), 0x1000002u);
  EXPECT_EQ(EventIds(), std::vector<std::uint16_t>{43});
  EXPECT_EQ(host_.Events()[0].second.blocked_file_path, L"C:\\s\\two.js");
  EXPECT_TRUE(host_.broker.Taken().empty());
  // Still the one box of the deny above; the list adds up over the whole test.
  EXPECT_EQ(platform::security::testing::SentMessages().size(), 1u);
}

// A script the caller's own open could not hash is hashed again under the
// service's account only on a local drive: a share or a device is never
// opened with the service's rights on the caller's word.
TEST_F(PreventionServiceTest, SharesAndDevicesAreHashedOnlyAsTheCaller) {
  // A script rule whose pattern does not fit the script below. It makes scripts relevant without
  // denying anything, so that the hashing can be watched on its own.
  Apply(PreventionDocument(true, 2, {{3, "", "", "C:\\none\\*"}}));
  host_.sensor->running = {Running(0x33, L"C:\\p.exe")};
  // The verdict is of no interest here. What counts is how many failed attempts to hash the file
  // appear in the log.
  AskProcess({kCscript, L"cscript.exe \\\\server\\share\\x.js"});
  // The caller's attempt only.
  EXPECT_EQ(log().Count("Prevention: failed get hashes. Error: "), 1u);
}

TEST_F(PreventionServiceTest, FileOpensOfNonInterpretersAndDocumentPrograms) {
  MakeFile("docs/a.docx", "document");
  // The rule itself does not ask for a box; the fourth argument switches on NotifyOnPrevent, which
  // has to be enough. Target 5 sets the document flag 0x10, which brings file opens into the mask.
  Apply(PreventionDocument(true, 2, {{5, "", "", "*.docx"}}, true));
  EXPECT_EQ(host_.registrations.back()->mask, 0x5u);
  // A program that is no interpreter: allowed, and the driver told to stop asking.
  EXPECT_EQ(Ask(2, FileRequest(kNotepad, L"\\Device\\HarddiskVolume1\\docs\\a.docx")).verdict,
            PreventionCodes::kAllowCached);
  // 0x55 is the pid of the opener in FileRequest. The flag tells the driver not to ask about this
  // process's file opens any more.
  EXPECT_EQ(host_.sensor->Flags(0x55) & 0x4, 0x4u);
  EXPECT_TRUE(host_.Events().empty());
  // The word processor opening the document: a cached deny, event 44, a box
  // titled for documents, a blocked message with target 5.
  EXPECT_EQ(
      Ask(2, FileRequest(kWinword, L"\\Device\\HarddiskVolume1\\docs\\a.docx", 1, kWinwordMd5))
          .verdict,
      PreventionCodes::kDenyCached);
  ASSERT_EQ(EventIds(), std::vector<std::uint16_t>{44});
  EXPECT_EQ(host_.Events()[0].second.blocked_file_path, L"C:\\docs\\a.docx");
  // The path of the opener stays in the kernel form of the request, whereas the path of the
  // blocked file is converted to the drive-letter form.
  EXPECT_EQ(host_.Events()[0].second.process_image_path, kWinword);
  const auto blocked = Sent<Messages::CreateProcessBlocked>();
  ASSERT_EQ(blocked.size(), 1u);
  EXPECT_EQ(blocked[0]->code(), 5u);
  ASSERT_TRUE(blocked[0]->script());
  // The request carries no digest of the document, so this one was calculated from a.docx on the
  // disk. That is why the test creates the file.
  EXPECT_FALSE(blocked[0]->script()->sha256.empty());
  const auto boxes = platform::security::testing::SentMessages();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_NE(boxes[0].find("Document was blocked."), std::string::npos) << boxes[0];
  // A file the program does not open as a document, and session 0: no box.
  EXPECT_EQ(Ask(2, FileRequest(kWinword, L"\\Device\\HarddiskVolume1\\docs\\a.bin", 1, kWinwordMd5))
                .verdict,
            PreventionCodes::kAllowCached);
  // The second document matches the same pattern, so the deny and its event are as before; session
  // 0 is what has to suppress the box.
  MakeFile("docs/b.docx", "other");
  EXPECT_EQ(
      Ask(2, FileRequest(kWinword, L"\\Device\\HarddiskVolume1\\docs\\b.docx", 0, kWinwordMd5))
          .verdict,
      PreventionCodes::kDenyCached);
  // The count is unchanged from the first deny, so neither the allowed file nor the one opened in
  // session 0 added a box.
  EXPECT_EQ(platform::security::testing::SentMessages().size(), 1u);
  // Sections are always allowed.
  EXPECT_EQ(Ask(1, qvcomm::testing::LoadGoldenRequest(1).form32).verdict,
            PreventionCodes::kAllowCached);
}

TEST_F(PreventionServiceTest, SystemCriticalObjectsAreSkippedAndReported) {
  host_.sco->answer = kScoCritical;
  // The rule would deny this image by its MD5. The last argument switches on CheckScoObjects, so
  // the verifier's answer has to turn the deny into an allow.
  Apply(PreventionDocument(true, 2, {{0, kImageMd5Text}}, false, true));
  EXPECT_EQ(AskProcess({kNotepad, L"x"}), PreventionCodes::kAllowCached);
  // The skip leaves event 89 in place of the deny event 42, and no telemetry is sent for it.
  EXPECT_EQ(EventIds(), std::vector<std::uint16_t>{89});
  EXPECT_EQ(host_.sco->process_flags.load(), 0x4u);
  EXPECT_TRUE(host_.broker.Taken().empty());
  // Without a verifier the object may be prevented.
  host_.sco.reset();
  EXPECT_EQ(AskProcess({kNotepad, L"x"}), PreventionCodes::kDenyCached);
  // The pid is written in decimal: 0x44 is 68.
  EXPECT_EQ(log().Count("200 Prevention:[sco]: cannot get sco verifier for process pid:68"), 1u);
  // CheckScoObjects off: the verifier is not asked.
  host_.sco = std::make_shared<FakeSco>();
  // A new fake starts with flags of 0. It answers "critical", so if it were asked although the
  // setting is off, both the verdict and the flags would show it.
  host_.sco->answer = kScoCritical;
  Apply(PreventionDocument(true, 2, {{0, kImageMd5Text}}));
  EXPECT_EQ(AskProcess({kNotepad, L"x"}), PreventionCodes::kDenyCached);
  EXPECT_EQ(host_.sco->process_flags.load(), 0u);
}

TEST_F(PreventionServiceTest, ACriticalScriptIsSkippedWithTheFilesDigests) {
  const std::string sha = MakeFile("s/sys.js", "system");
  host_.sco->answer = kScoCritical;
  Apply(PreventionDocument(true, 2, {{3, "", sha}}, false, true));
  // An allow without the cache bit, since the process is an interpreter and its next start may
  // name other scripts.
  EXPECT_EQ(AskProcess({kCscript, L"cscript.exe C:\\s\\sys.js"}), PreventionCodes::kAllow);
  ASSERT_EQ(EventIds(), std::vector<std::uint16_t>{89});
  const auto all = host_.Events();
  EXPECT_EQ(all[0].second.blocked_file_path, L"C:\\s\\sys.js");
  // For a skipped script the record holds the digest of the file. A denied script is reported with
  // the digests of the interpreter instead. The expected text is put into lower case because the
  // record's digest is.
  EXPECT_EQ(platform::WideToUtf8(all[0].second.process_sha256),
            platform::WideToUtf8(platform::ToLower(platform::Utf8ToWide(sha))));
  EXPECT_EQ(host_.sco->file_flags.load(), 0x7u);
  EXPECT_TRUE(host_.broker.Taken().empty());
}

TEST_F(PreventionServiceTest, AProcessWhoseParentIsGoneIsSentWithoutIt) {
  // Calls the reporting step directly, without a request. The parent 0x99 is not in the sensor's
  // list, so the lookup gives null, and the event must be sent nevertheless.
  ProcessData process;
  process.ProcessId = 0x44;
  process.ParentProcessId = 0x99;
  process.ProcessImagePath = L"C:\\Windows\\notepad.exe";
  process.SHA256 = kImageSha;
  service_->NotifyCreateProcess(process);
  const auto sent = Sent<Messages::ProcessCreation>();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]->process()->pid(), 0x44u);
  EXPECT_EQ(sent[0]->parent(), nullptr);
}

// Checks run on the runtime's threads, many at once, while the rules change:
// each gets the verdict of the filter it took, and no facts stay behind.
TEST_F(PreventionServiceTest, ConcurrentChecksWhileTheRulesChange) {
  Apply(PreventionDocument(true, 2, {{2}}));
  std::atomic<bool> failed{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> callers;
  // Eight callers with 25 requests each make the 200 answers expected at the end. Each caller uses
  // its own pid, from 100 to 107.
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        const auto verdict = AskProcess({kNotepad, L"x", 1, static_cast<std::uint32_t>(100 + t)});
        // Both verdicts are right, depending on the rules in force: target 2 denies the start, and
        // target 5 does not concern it, so it is allowed. A failed call returns an empty value,
        // which differs from both and counts as a failure.
        if (verdict != PreventionCodes::kDenyCached && verdict != PreventionCodes::kAllowCached)
          failed = true;
        ++answered;
      }
    });
  }
  // Alternating targets 5 and 2 exchanges the filter and also moves the mask between 0x5 and 0x1,
  // so registrations are renewed during the checks. Prevention stays on throughout, so callers
  // should always reach a server.
  for (int i = 0; i < 10; ++i) {
    Apply(PreventionDocument(true, 2,
                             i % 2 == 0 ? std::vector<RuleText>{{5}} : std::vector<RuleText>{{2}}));
  }
  for (auto& caller : callers) caller.join();
  EXPECT_FALSE(failed.load());
  EXPECT_EQ(answered.load(), 200);
  ASSERT_NE(service_->Filter(), nullptr);
  // The callers have been joined, so no check is running and a remaining fact would be one that a
  // check failed to remove.
  EXPECT_EQ(service_->Filter()->FactCount(), 0);
}

TEST(PreventionSettingsText, TargetsMasksVerdictsAndTheDump) {
  Settings::PreventionRuleList rules;
  auto add = [&](int target) {
    auto rule = std::make_shared<Settings::PreventionRule>();
    rule->Target = static_cast<Settings::PreventionTarget>(target);
    rules.push_back(rule);
  };
  // Flags are joined over the rules: {2, 0} gives 0x2 | 0x16 = 0x16. The mask keeps 0x1 even
  // without a rule. Target 4 sets a flag but adds no file opens, and 7 stands for a target without
  // a flag.
  const struct {
    std::vector<int> targets;
    std::uint16_t flags;
    std::uint32_t mask;
  } cases[] = {{{}, 0, 0x1},    {{2}, 0x2, 0x1}, {{2, 0}, 0x16, 0x5}, {{1}, 0x1, 0x5},
               {{4}, 0x8, 0x1}, {{3}, 0x4, 0x5}, {{5}, 0x10, 0x5},    {{7}, 0, 0x1}};
  for (const auto& c : cases) {
    rules.clear();
    for (int t : c.targets) add(t);
    EXPECT_EQ(PreventionCodes::TargetFlags(rules), c.flags);
    EXPECT_EQ(PreventionCodes::RequestKindMask(PreventionCodes::TargetFlags(rules)), c.mask);
  }
  EXPECT_STREQ(PreventionCodes::VerdictText(0x10000004), "DenyCached");
  // An audit verdict has no name of its own, even though the service returns it in audit mode, so
  // a log line shows this text for it.
  EXPECT_STREQ(PreventionCodes::VerdictText(0x11000002), "Invalid Prevention Verdict value");
  EXPECT_STREQ(PreventionCodes::VerdictText(1), "NotProcessed");

  Settings::PreventionSettings settings;
  settings.Enable.Local = true;
  settings.Mode.Local = Settings::PreventionMode::Prevent;
  rules.clear();
  // More rules than the dump lists, so that its limit becomes visible in the count at the end.
  for (int i = 0; i < 30; ++i) add(2);
  rules[0]->Md5 = L"ab";
  rules[0]->NotifyUser = true;
  settings.Rules.Local = rules;
  const std::wstring dump = PreventionCodes::DescribeSettings(settings);
  // rfind with position 0 can match at the start alone, so this is a test for the prefix. The text
  // fixes the names, the order and the line ends of the dump.
  EXPECT_EQ(dump.rfind(L"prevention.enable=true\r\nprevention.mode=Prevent\r\n"
                       L"prevention.check_sco_objects=false\r\nprevention.rule.id=0\r\n"
                       L"prevention.rule.target=Process\r\nprevention.rule.md5=ab\r\n"
                       L"prevention.rule.sha256=\r\nprevention.rule.pattern=\r\n"
                       L"prevention.rule.case_sensitive=false\r\n"
                       L"prevention.rule.notify_user=true\r\n"
                       L"prevention.check_sco_objects=false\r\n",
                       0),
            0u);
  std::size_t ids = 0;
  // Counts the rule ids by searching on from one place behind the last hit. Of the 30 rules 25 are
  // written.
  for (auto at = dump.find(L"prevention.rule.id="); at != std::wstring::npos;
       at = dump.find(L"prevention.rule.id=", at + 1))
    ++ids;
  EXPECT_EQ(ids, 25u);
}

// The registration the driver's request channel serves: a driver request
// reaches the service's endpoint and the driver gets the verdict.
class PreventionDriverTest : public qvcomm::testing::SensorDriverTest {
 protected:
  // The service is released first, so that it can leave the driver and the runtime while both are
  // still there.
  void TearDown() override {
    service_.reset();
    rpc::testing::ResetRuntime();
    SensorDriverTest::TearDown();
  }
  TestHost host_;
  std::unique_ptr<PreventionService> service_;
};

TEST_F(PreventionDriverTest, TheDriverAsksThroughTheRegisteredEndpoint) {
  // Set before the service starts, since the choice between the fake and the genuine registration
  // is made when the registration is created.
  host_.real_registration = true;
  host_.SetDocument(PreventionDocument(true, 2, {{2}}));
  service_ = std::make_unique<PreventionService>(host_);
  service_->CompleteInitialization();
  ASSERT_TRUE(service_->IsRegisteredWithSensor());
  // The registered state of the service does not yet mean that the driver knows the endpoint, so
  // the test waits for up to ten seconds before it sends a request.
  ASSERT_TRUE(driver_->WaitForEndpoints(true, 10'000));
  auto request = qvcomm::testing::LoadGoldenRequest(0).form64;
  request[80] = request[81] = 0;  // no SID in the variable part
  EXPECT_EQ(driver_->SendRequest(0, request).verdict, PreventionCodes::kDenyCached);
  ASSERT_EQ(host_.Events().size(), 1u);
  EXPECT_EQ(host_.Events()[0].first, 42);
  service_->Shutdown();
  EXPECT_FALSE(service_->IsRegisteredWithSensor());
}

// The feature of the agent's slot over the settings manager's section file,
// the agent's signal hub and event notifier, registered with the driver.
TEST_F(PreventionDriverTest, TheAgentsFeatureFollowsItsSectionFileAndRaisesItsSignals) {
  const std::wstring folder = GetSettingsFolder();
  // The folder name ends with a separator, which is cut off for the call. The section file has to
  // be in place before the agent starts, because the feature reads it during the start.
  ASSERT_EQ(platform::fs::CreateDirectories(folder.substr(0, folder.size() - 1)), 0u);
  const std::string document = PreventionDocument(true, 1, {{2}});
  ASSERT_EQ(
      platform::fs::WriteFileBytes(folder + L"Prevention.xml", document.data(), document.size()),
      0u);
  const FeatureFactoryTable defaults = DefaultFeatureFactories();
  // Three slots are filled and the others stay empty, so the agent runs with just the parts this
  // test needs.
  FeatureFactoryTable table;
  for (FeatureSlot slot : {FeatureSlot::kSettingsManager, FeatureSlot::kEventNotifier})
    table[static_cast<std::size_t>(slot)] = defaults[static_cast<std::size_t>(slot)];
  table[static_cast<std::size_t>(FeatureSlot::kPrevention)] = MakePreventionFeature;
  SystemMonitorAgent agent(table);
  // Signals arrive on the agent's worker thread, hence the atomic counters. A signal counts only
  // when its settings show the matching state of Enable.
  std::atomic<int> enabled{0};
  std::atomic<int> disabled{0};
  // Subscribed before the agent starts, since prevention is enabled during the start and a later
  // subscriber could miss the signal.
  auto on = agent.GetSignalCommutator().Subscribe([&](const signals::PreventionServiceEnabled& s) {
    if (s.settings && s.settings->Enable.Get()) ++enabled;
  });
  auto off =
      agent.GetSignalCommutator().Subscribe([&](const signals::PreventionServiceDisabled& s) {
        if (s.settings && !s.settings->Enable.Get()) ++disabled;
      });
  agent.StartCriticalPart();
  // A plain pointer into an object the agent owns, so it is not to be used once the agent has shut
  // down.
  auto* feature =
      dynamic_cast<PreventionFeature*>(agent.FindFeature(FeatureSlot::kPrevention).get());
  ASSERT_NE(feature, nullptr);
  EXPECT_TRUE(feature->service().IsEnabled());
  // The service is already enabled at this point, but the signal is delivered later and has to be
  // waited for.
  EXPECT_TRUE(WaitUntil([&] { return enabled.load() == 1; }));
  ASSERT_TRUE(driver_->WaitForEndpoints(true, 10'000));
  // Audit mode: the start is allowed with the audit bit.
  auto request = qvcomm::testing::LoadGoldenRequest(0).form64;
  request[80] = request[81] = 0;
  const std::uint32_t verdict = driver_->SendRequest(0, request).verdict;
  // The cache bit is masked out because it depends on whether the image of the stored request
  // counts as an interpreter, which does not matter here.
  EXPECT_EQ(verdict & (PreventionCodes::kAudit | PreventionCodes::kDeny | PreventionCodes::kAllow),
            PreventionCodes::kAudit | PreventionCodes::kAllow);

  // Reads the section, changes one value and stores the whole again, so the rules and the mode
  // stay as they were. Storing it is also what tells the feature about the change.
  Settings::PreventionSettings settings;
  ASSERT_TRUE(agent.ReadSettings(settings));
  settings.Enable.Local = false;
  ASSERT_TRUE(agent.GetSettingsManager().SetSettings(settings));
  EXPECT_TRUE(WaitUntil([&] { return disabled.load() == 1; }));
  EXPECT_FALSE(feature->service().IsEnabled());
  EXPECT_FALSE(feature->service().IsRegisteredWithSensor());
  agent.Shutdown();
  // Checked after the shutdown, so it also shows that neither the change of settings nor the end
  // of the agent raised the enabled signal a second time.
  EXPECT_EQ(enabled.load(), 1);
}

}  // namespace
}  // namespace VELTA::BL
