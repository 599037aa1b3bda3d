// The two vectors of the prevention interface on one endpoint of the real
// runtime, asked by real clients: records, verdicts, aborts, cancellation,
// the callback that admits only the service's own callers, the driver channel.
#include "velta/prevention_rpc/isysmonactivitycontrol_preventionimpl.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "logging/testing/capture_sink.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/testing/wait.h"
#include "platform/base/text.h"
#include "platform/fs/file_handle.h"
#include "platform/fs/path.h"
#include "platform/threading/sync.h"
#include "tool/system/velta_error.h"
#include "velta/kernel/prevention_interface.h"
#include "velta/kernel/sysmon_activity_control.h"
#include "velta/qvcomm/tests/golden_request.h"
#include "velta/qvcomm/tests/sensor_driver_fixture.h"

namespace VELTA::BL {
namespace {

namespace rpc = platform::rpc;
using platform::testing::WaitUntil;

// Both vectors share one interface and endpoint, so the object UUID in the client's binding
// decides which of them answers.
const GUID kPreventionObject = *platform::ParseGuid(std::wstring_view(kPreventionObjectUuid));
// The monitor's object.
const GUID kInjectionObject =
    *platform::ParseGuid(std::wstring_view(L"2d9c5071-39dc-4987-b28b-b2ff4ca95269"));

// A request payload in the interface's 32-bit form, laid out from the
// record tables: the fixed part, then each counted part appended.
class RequestBytes {
 public:
  // The fixed part starts as zeros, so a counted part that is not set has count zero and reads as
  // absent.
  explicit RequestBytes(std::size_t fixed) : bytes_(fixed) {}
  // Stores little-endian inside the fixed part and returns the object for chaining. It does not
  // extend the buffer, so at + width must not pass its end.
  RequestBytes& Number(std::size_t at, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) bytes_[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    return *this;
  }
  // The stored count is characters, not bytes: L"opener" encodes to 12 bytes and gets the count 6.
  RequestBytes& Text(std::size_t at, const std::wstring& text) {
    const auto data = platform::Utf16LeEncode(text);
    return Counted(at, data, data.size() / 2, 2);
  }
  // Two bytes is the usual count width; the block at 104 of the process request needs four.
  RequestBytes& Bytes(std::size_t at, const std::vector<std::uint8_t>& data, int count_width = 2) {
    return Counted(at, data, data.size(), count_width);
  }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  // The offset is the buffer's size before the data is appended, so parts lie in the order of the
  // calls. The first part of a process request gets offset 264. Appending before the offset is
  // written would make it point behind the data.
  RequestBytes& Counted(std::size_t at, const std::vector<std::uint8_t>& data, std::size_t count,
                        int count_width) {
    Number(at, count, count_width);
    Number(at + 4, bytes_.size(), 4);
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    return *this;
  }
  std::vector<std::uint8_t> bytes_;
};

// S-1-5-21-1-2-3-1001.
const std::vector<std::uint8_t> kSid = {1, 5, 0, 0, 0, 0, 0, 5, 21, 0, 0,    0, 1, 0,
                                        0, 0, 2, 0, 0, 0, 3, 0, 0,  0, 0xE9, 3, 0, 0};

// Fields get values that differ from one another, so the record test can tell a swapped pair. An
// empty sid leaves its count at zero, which makes the part absent instead of malformed.
std::vector<std::uint8_t> ProcessRequest(const std::wstring& image, std::uint64_t flags,
                                         const std::vector<std::uint8_t>& sid = kSid) {
  RequestBytes r(264);
  r.Number(0, 9, 4).Number(8, 0xABC, 8).Number(16, 0x44, 4).Number(24, 0x4444, 8);
  r.Text(32, image).Text(40, L"a.exe -x").Text(48, L"C:\\work");
  if (!sid.empty()) r.Bytes(56, sid);
  r.Bytes(64, std::vector<std::uint8_t>(16, 0x5d)).Bytes(72, std::vector<std::uint8_t>(32, 0x5a));
  // The record test finds the values at 88, 96 and 100 again as CreationTime, SessionId and
  // carried_word2.
  r.Number(80, flags, 8).Number(88, 0x1234567890, 8).Number(96, 7, 4).Number(100, 8, 4);
  r.Bytes(104, {1, 2, 3}, 4);
  r.Number(128, 0x33, 4).Number(136, 0x3333, 8).Text(144, L"\\Device\\HarddiskVolume1\\p.exe");
  r.Number(164, 0x22, 2).Number(166, 0x8160, 2).Number(168, 2, 2).Number(172, 1, 4);
  // The nine version strings have slots of eight bytes, a count and an offset, from 176 on. Slot 0
  // is CompanyName, 6 OriginalFilename and 8 ProductVersion; the others stay empty.
  r.Text(176, L"Lumetrica").Text(176 + 8 * 6, L"a.exe").Text(176 + 8 * 8, L"1.0");
  r.Number(248, 0x0001000200030004, 8).Number(256, 0x0005000600070008, 8);
  return r.bytes();
}

// The value at 72 reaches SessionId in the prevention record only; the code injection record keeps
// 0. An empty path gives a count of zero.
std::vector<std::uint8_t> FileRequest(const std::wstring& path,
                                      const std::vector<std::uint8_t>& sid = kSid) {
  RequestBytes r(96);
  r.Number(0, 5, 4).Number(8, 0x77, 8).Number(16, 0x55, 4).Number(24, 0x5555, 8);
  r.Text(32, L"\\Device\\HarddiskVolume1\\opener.exe").Text(40, L"opener");
  r.Bytes(48, std::vector<std::uint8_t>(16, 1)).Bytes(56, std::vector<std::uint8_t>(32, 2));
  r.Text(64, path).Number(72, 0x72, 4);
  if (!sid.empty()) r.Bytes(76, sid);
  r.Number(84, 0x84, 4).Number(88, 0x8888, 8);
  return r.bytes();
}

// A feature answering fixed verdicts and keeping what it was asked.
class FakeFeature : public ActivityCheckView {
 public:
  // A verdict is base plus procedure number, so 0x20000002 shows both that the second feature
  // answered and that it was asked about a file.
  explicit FakeFeature(std::uint32_t base) : base_(base) {}
  // The test thread sets and reads these while a call may be running on a thread of the runtime,
  // hence the atomics.
  std::atomic<bool> running{true};
  std::atomic<bool> wait_for_cancel{false};
  std::atomic<bool> entered{false};
  std::atomic<bool> fails{false};
  std::atomic<int> calls{0};

  bool IsRunning() override { return running; }
  // Each outcome has its own verdict: base for a normal answer, + 0x40 when the awaited
  // cancellation arrives, + 0x100 when it does not arrive in time, + 0x200 when a call nobody
  // cancelled reports that it was.
  std::uint32_t CheckCreateProcess(const ProcessData& process,
                                   const Cancelled& cancelled) override {
    Note();
    {
      // The lock covers only the copy. Held through the wait below, it would block process() on
      // the test thread until the cancellation came.
      std::lock_guard lock(mutex_);
      process_ = process;
    }
    if (wait_for_cancel) {
      // Set before polling starts, so a test that sees it knows the call is inside the feature and
      // can be cancelled there.
      entered = true;
      // The client gives the call up; the feature then answers at once.
      if (!WaitUntil([&] { return cancelled(); })) return base_ + 0x100;
      return base_ + 0x40;
    }
    return cancelled() ? base_ + 0x200 : base_;
  }
  std::uint32_t CheckCreateSection(const SectionData&, const Cancelled&) override {
    Note();
    return base_ + 1;
  }
  std::uint32_t CheckCreateFile(const FileData& file, const Cancelled&) override {
    Note();
    std::lock_guard lock(mutex_);
    file_ = file;
    return base_ + 2;
  }
  // Returns a copy made under the lock, so the test can inspect it while later calls replace the
  // stored record.
  ProcessData process() {
    std::lock_guard lock(mutex_);
    return process_;
  }
  FileData file() {
    std::lock_guard lock(mutex_);
    return file_;
  }
  void Forget() {
    std::lock_guard lock(mutex_);
    process_ = ProcessData();
  }

 private:
  // Counts before it throws, so a failing call is still counted as one that reached the feature.
  // It runs first in each check, so a failing one stores no record.
  void Note() {
    ++calls;
    if (fails) throw std::runtime_error("the rules are gone");
  }
  std::uint32_t base_;
  // Guards process_ and file_, which the runtime's threads write and the test thread reads.
  std::mutex mutex_;
  ProcessData process_;
  FileData file_;
};

// The verdict is present only when the call succeeded. Comparing both members means that an
// expected Status(...) also requires that no verdict came back.
struct Answer {
  rpc::RPC_STATUS status = 0;
  std::optional<std::uint32_t> verdict;
  bool operator==(const Answer& other) const {
    return status == other.status && verdict == other.verdict;
  }
};
// Lets gtest print a failed comparison in hex, the form the expected verdicts are written in.
std::ostream& operator<<(std::ostream& out, const Answer& a) {
  out << "status 0x" << std::hex << a.status;
  if (a.verdict) out << " verdict 0x" << *a.verdict;
  return out;
}
Answer Verdict(std::uint32_t verdict) {
  return {0, verdict};
}
Answer Status(rpc::RPC_STATUS status) {
  return {status, std::nullopt};
}

// Builds a binding to the endpoint velta for one object UUID and gives it packet privacy and
// authentication. The interface denies calls that have less. The checks are EXPECT because ASSERT
// cannot be used in a function that returns a value.
rpc::BindingHandle Bind(const GUID& object) {
  std::wstring text;
  const std::wstring uuid = platform::FormatGuid(object, platform::GuidFormat::kPlainLower);
  EXPECT_EQ(
      rpc::RpcStringBindingCompose(uuid.c_str(), L"ncalrpc", nullptr, L"velta", nullptr, &text),
      rpc::RPC_S_OK);
  rpc::BindingHandle binding;
  EXPECT_EQ(rpc::RpcBindingFromStringBinding(text, &binding), rpc::RPC_S_OK);
  EXPECT_EQ(
      rpc::RpcBindingSetAuthInfoEx(binding, nullptr, rpc::RPC_C_AUTHN_LEVEL_PKT_PRIVACY,
                                   rpc::RPC_C_AUTHN_WINNT, nullptr, rpc::RPC_C_AUTHZ_NONE, nullptr),
      rpc::RPC_S_OK);
  return binding;
}

// Makes one synchronous call on the given binding. The reply is decoded only after RPC_S_OK, since
// a failed call brings no verdict. An empty payload is passed with size 0, which is how the null
// request cases are made.
Answer AskOn(const rpc::BindingHandle& binding, std::uint16_t procedure,
             const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> out;
  Answer answer;
  answer.status = rpc::RpcCall(
      binding, Prevention::kPreventionInterface, procedure, nullptr,
      Prevention::EncodeRequest(payload.data(), static_cast<std::uint32_t>(payload.size())), &out);
  if (answer.status == rpc::RPC_S_OK) answer.verdict = Prevention::DecodeVerdict(out);
  return answer;
}
// Every call gets its own binding, so authentication settings made on one do not affect the next.
Answer Ask(const GUID& object, std::uint16_t procedure, const std::vector<std::uint8_t>& payload) {
  return AskOn(Bind(object), procedure, payload);
}

class PreventionRpcTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    // Repeated in TearDown, so volume state from one test does not carry over into another.
    platform::fs::ResetVolumesForTesting();
    {
      // The routines take their channel first, with logging on (outside a
      // call the impersonation fails and logs); the capture then stays on it.
      logging::testing::ScopedCapture first("bl");
      EXPECT_THROW(ImpersonateRpcClientToken(nullptr), VELTA::ProductError);
    }
    capture_ = std::make_unique<logging::testing::ScopedCapture>("bl");
    // The endpoint must exist before a client can bind to it. The last argument of the listen call
    // below makes it return at once instead of holding the test thread.
    ASSERT_EQ(rpc::RpcServerUseProtseqEp(L"ncalrpc", 10, L"velta", nullptr), rpc::RPC_S_OK);
    ASSERT_EQ(rpc::RpcServerListen(0, rpc::RPC_C_LISTEN_MAX_CALLS_DEFAULT, true), rpc::RPC_S_OK);
    // The lambda reads prevention_ anew when it is called. A test can therefore stop or drop the
    // feature after registration and the next call sees it.
    ASSERT_EQ(RegisterPreventionManager([this] { return prevention_; }), rpc::RPC_S_OK);
    // The CodeInjectionRpc object is a temporary and is gone once this statement ends, while the
    // vector keeps serving calls. The vector must therefore not depend on that object.
    ASSERT_EQ(
        RegisterActivityCheckManager(kInjectionObject, kCodeInjectionManagerType,
                                     CodeInjectionRpc([this] { return injection_; }).Vector()),
        rpc::RPC_S_OK);
  }
  // The runtime goes first because the registered lambdas point into this fixture. The capture and
  // the host root may go only when no call can log or open files any more.
  void TearDown() override {
    rpc::testing::ResetRuntime();
    capture_.reset();
    platform::fs::ResetVolumesForTesting();
    HostRootTest::TearDown();
  }
  logging::testing::CaptureSink& log() { return capture_->sink(); }

  // The two bases differ in the top digit, so a verdict from the wrong vector cannot pass for the
  // right one.
  std::shared_ptr<FakeFeature> prevention_ = std::make_shared<FakeFeature>(0x10000000);
  std::shared_ptr<FakeFeature> injection_ = std::make_shared<FakeFeature>(0x20000000);
  // A pointer, because this capture has to begin after the short one in SetUp has ended and has to
  // end before the base class is torn down.
  std::unique_ptr<logging::testing::ScopedCapture> capture_;
};

TEST_F(PreventionRpcTest, EachObjectReachesItsVectorAndTheVerdictsPassUnchanged) {
  // Procedures 0, 1 and 2 are the process, section and file checks, and the fake adds the same
  // number to its base.
  for (std::uint16_t procedure = 0; procedure < 3; ++procedure) {
    const auto payload = procedure == 0   ? ProcessRequest(L"\\Device\\HarddiskVolume1\\a.exe", 0)
                         : procedure == 1 ? qvcomm::testing::LoadGoldenRequest(1).form32
                                          : FileRequest(L"\\Device\\HarddiskVolume1\\f.txt");
    EXPECT_EQ(Ask(kPreventionObject, procedure, payload), Verdict(0x10000000 + procedure))
        << procedure;
    EXPECT_EQ(Ask(kInjectionObject, procedure, payload), Verdict(0x20000000 + procedure))
        << procedure;
  }
  // Three calls each, so no request reached both features or went to the other one.
  EXPECT_EQ(prevention_->calls, 3);
  EXPECT_EQ(injection_->calls, 3);
  // The completion lines follow the answers.
  for (const char* line :
       {"400 Prevention: RPC call CheckCreateProcess: messageId=0x0000000000000abc",
        "400 Prevention: RPC call CheckCreateProcess complete: status=0x0, "
        "messageId=0x0000000000000abc",
        "400 CodeInjection: RPC call CheckCreateProcess: messageId=0x0000000000000abc",
        "400 CodeInjection: RPC call CheckCreateProcess complete: status=0x0, "
        "messageId=0x0000000000000abc",
        "500 Prevention: RPC call CheckCreateFile complete: status=0x0",
        "500 CodeInjection: RPC call CheckCreateFile complete: status=0x0"}) {
    // The answer can reach the client before the line is written, so the test waits for it first
    // and only then checks that it was logged once.
    EXPECT_TRUE(log().WaitFor(line)) << line;
    EXPECT_EQ(log().Count(line), 1u) << line;
  }
  // The section checks were answered too, but they log no completion line.
  EXPECT_EQ(log().Count("CheckCreateSection complete"), 0u);
}

// Bit 0x2 of the flags turns path translation off for both vectors. Without it both translate the
// image path, but only code injection translates the parent's: prevention keeps
// \Device\HarddiskVolume1\p.exe where code injection gets C:\p.exe.
TEST_F(PreventionRpcTest, ProcessRecordsCarryTheRequestAndEachVectorsPaths) {
  const std::wstring kernel = L"\\Device\\HarddiskVolume1\\Windows\\a.exe";
  const std::wstring parent = L"\\Device\\HarddiskVolume1\\p.exe";
  // A volume without a drive letter here. Its path gets the \\?\GLOBALROOT prefix, with which
  // Win32 calls can still open a device path.
  const std::wstring lost = L"\\Device\\HarddiskVolume7\\x.exe";
  const struct Case {
    const GUID* object;
    std::wstring image;
    std::uint64_t flags;
    std::wstring process_path;
    std::wstring parent_path;
  } cases[] = {
      {&kPreventionObject, kernel, 0, L"C:\\Windows\\a.exe", parent},
      {&kInjectionObject, kernel, 0, L"C:\\Windows\\a.exe", L"C:\\p.exe"},
      // The driver said the paths are Win32 paths already (high bits dropped).
      {&kPreventionObject, kernel, 0x100000002, kernel, parent},
      {&kInjectionObject, kernel, 0x2, kernel, parent},
      {&kPreventionObject, lost, 0, L"\\\\?\\GLOBALROOT" + lost, parent},
  };
  for (const Case& c : cases) {
    // Compares addresses, so the cases must point at the two constants themselves and not at
    // copies.
    const bool prevention = c.object == &kPreventionObject;
    auto& feature = prevention ? prevention_ : injection_;
    ASSERT_TRUE(Ask(*c.object, 0, ProcessRequest(c.image, c.flags)).verdict);
    // Read after the call has returned, so it is the record of this case and not of the one
    // before.
    const ProcessData p = feature->process();
    SCOPED_TRACE(platform::WideToUtf8(c.image) + (prevention ? " prevention" : " injection"));
    EXPECT_EQ(p.NativeImagePath, c.image);
    EXPECT_EQ(p.ProcessImagePath, c.process_path);
    EXPECT_EQ(p.ParentNativeImagePath, parent);
    EXPECT_EQ(p.ParentImagePath, c.parent_path);
    // The record's flags have 32 bits: 0x100000002 arrives as 0x2, which still turns translation
    // off.
    EXPECT_EQ(p.Flags, static_cast<std::uint32_t>(c.flags));
    EXPECT_EQ(p.ClientId, 9u);
    EXPECT_EQ(p.MessageId, 0xABCu);
    EXPECT_EQ(p.ProcessId, 0x44u);
    EXPECT_EQ(p.UniqueProcessId, 0x4444u);
    EXPECT_EQ(p.Arguments, L"a.exe -x");
    EXPECT_EQ(p.CurrentDirectory, L"C:\\work");
    EXPECT_EQ(p.UserSid, L"S-1-5-21-1-2-3-1001");
    EXPECT_EQ(p.MD5, std::vector<std::uint8_t>(16, 0x5d));
    EXPECT_EQ(p.SHA256, std::vector<std::uint8_t>(32, 0x5a));
    EXPECT_EQ(p.CreationTime, 0x1234567890u);
    EXPECT_EQ(p.SessionId, 7u);
    EXPECT_EQ(p.carried_word2, 8u);
    EXPECT_EQ(p.carried_bytes, (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(p.ParentProcessId, 0x33u);
    EXPECT_EQ(p.UniqueParentProcessId, 0x3333u);
    EXPECT_EQ(p.CompanyName, L"Lumetrica");
    EXPECT_EQ(p.OriginalFilename, L"a.exe");
    EXPECT_EQ(p.ProductVersion, L"1.0");
    EXPECT_EQ(p.FileVersionNumber(), 0x0001000200030004u);
    // The 64-bit number is split into halves: 0x0005000600070008 gives MS 0x00050006 and LS
    // 0x00070008.
    EXPECT_EQ(p.ProductVersionMS, 0x00050006u);
    EXPECT_EQ(p.ProductVersionLS, 0x00070008u);
    // The image header's values are the monitor's alone, the token prevention's.
    EXPECT_EQ(p.image_dll_characteristics, prevention ? 0 : 0x8160);
    EXPECT_EQ(p.image_type, prevention ? 0u : 1u);
    EXPECT_EQ(p.ClientToken.valid(), prevention);
    if (prevention) {
      platform::security::Identity caller;
      // The client runs in this same process, so the token taken by impersonation must show the
      // test's own effective user.
      ASSERT_EQ(platform::security::GetTokenIdentity(p.ClientToken, &caller), ERROR_SUCCESS);
      EXPECT_EQ(caller.uid, ::geteuid());
    }
  }
}

// An absent SID is accepted and gives an empty string, while one that is present but malformed is
// refused.
TEST_F(PreventionRpcTest, ARequestWithoutSidLeavesUserSidEmpty) {
  ASSERT_TRUE(Ask(kPreventionObject, 0, ProcessRequest(L"\\Device\\HarddiskVolume1\\a.exe", 0, {}))
                  .verdict);
  EXPECT_EQ(prevention_->process().UserSid, L"");
  ASSERT_TRUE(Ask(kInjectionObject, 2, FileRequest(L"\\Device\\HarddiskVolume1\\f", {})).verdict);
  EXPECT_EQ(injection_->file().UserSid, L"");
}

// The vectors fill the same record differently. Prevention gets the DOS path, the opener's MD5 and
// the session. Code injection gets the MD5 of the file's content instead and leaves those three
// empty or zero.
TEST_F(PreventionRpcTest, FileRecordsOfEachVector) {
  std::filesystem::create_directories(drive_c() / "data");
  // The file has to exist with known content, because the code injection vector opens it through
  // its kernel path and hashes it. HarddiskVolume1 stands for drive C here.
  std::ofstream(drive_c() / "data" / "f.txt") << "abc";
  const std::wstring path = L"\\Device\\HarddiskVolume1\\data\\f.txt";
  ASSERT_EQ(Ask(kPreventionObject, 2, FileRequest(path)), Verdict(0x10000002));
  ASSERT_EQ(Ask(kInjectionObject, 2, FileRequest(path)), Verdict(0x20000002));
  const FileData p = prevention_->file();
  const FileData i = injection_->file();
  for (const FileData* f : {&p, &i}) {
    EXPECT_EQ(f->ClientId, 5u);
    EXPECT_EQ(f->MessageId, 0x77u);
    EXPECT_EQ(f->ProcessId, 0x55u);
    EXPECT_EQ(f->UniqueProcessId, 0x5555u);
    EXPECT_EQ(f->NativeImagePath, L"\\Device\\HarddiskVolume1\\opener.exe");
    EXPECT_EQ(f->Arguments, L"opener");
    EXPECT_EQ(f->UserSid, L"S-1-5-21-1-2-3-1001");
    EXPECT_EQ(f->ProcessSHA256, std::vector<std::uint8_t>(32, 2));
    EXPECT_EQ(f->FilePath, path);
    EXPECT_EQ(f->carried_word, 0x84u);
    EXPECT_EQ(f->carried_value, 0x8888u);
    // Neither vector computes a SHA-256 of the file.
    EXPECT_TRUE(f->FileSHA256.empty());
  }
  EXPECT_EQ(p.FileDosPath, L"C:\\data\\f.txt");
  EXPECT_EQ(p.ProcessMD5, std::vector<std::uint8_t>(16, 1));
  EXPECT_TRUE(i.ProcessMD5.empty());
  EXPECT_EQ(p.SessionId, 0x72u);
  EXPECT_TRUE(p.FileMD5.empty());
  EXPECT_EQ(i.FileDosPath, L"");
  EXPECT_EQ(i.SessionId, 0u);
  // MD5 of "abc".
  EXPECT_EQ(i.FileMD5, (std::vector<std::uint8_t>{0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                                                  0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72}));
}

// A file that exists but cannot be opened ends the call. A missing one does not: other tests here
// ask about files they never create and still get a verdict.
TEST_F(PreventionRpcTest, AFileThatCannotBeReadAbortsTheCodeInjectionCheck) {
  std::filesystem::create_directories(drive_c() / "data");
  std::ofstream(drive_c() / "data" / "locked.txt") << "abc";
  // Another open that shares nothing.
  HANDLE held = platform::fs::CreateFileW(L"C:\\data\\locked.txt", platform::fs::GENERIC_READ, 0,
                                          nullptr, platform::fs::OPEN_EXISTING, 0, nullptr);
  // Without a valid handle nothing would hold the file, and the check below would simply succeed.
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_EQ(Ask(kInjectionObject, 2, FileRequest(L"\\Device\\HarddiskVolume1\\data\\locked.txt")),
            Status(RPC_E_UNEXPECTED));
  platform::CloseHandle(held);
  // The digest is taken before the feature is asked, so a failed digest means that the feature is
  // never called.
  EXPECT_EQ(injection_->calls, 0);
  // The aborted line is the later of the two, so once it is there the snapshot below holds both.
  ASSERT_TRUE(log().WaitFor("CodeInjection: RPC call CheckCreateFile aborted"));
  const auto lines = log().lines();
  // rfind with position 0 tests for a prefix, since the line ends in text the test does not fix.
  // The prefix has to match the logged line letter for letter, spelling included.
  const auto failed = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.rfind(
               "200 CodeInjection: RPC call CheckCreateFile failed: unable to calcculate hash: ",
               0) == 0;
  });
  ASSERT_NE(failed, lines.end());
  // Ensures there is a following line before it is dereferenced. The two lines must be adjacent,
  // the reason first and the abort after it.
  ASSERT_NE(failed + 1, lines.end());
  EXPECT_EQ(*(failed + 1), "500 CodeInjection: RPC call CheckCreateFile aborted: status=0x0");
}

TEST_F(PreventionRpcTest, WithPreventionStoppedItsCallsAreAbortedAndCodeInjectionStillAnswers) {
  prevention_->running = false;
  const std::vector<std::uint8_t> payloads[] = {
      ProcessRequest(L"\\Device\\HarddiskVolume1\\a.exe", 0),
      qvcomm::testing::LoadGoldenRequest(1).form32,
      FileRequest(L"\\Device\\HarddiskVolume1\\f.txt")};
  for (std::uint16_t procedure = 0; procedure < 3; ++procedure) {
    // A stopped feature gives 1722 and not RPC_E_UNEXPECTED, so a client can tell it from a check
    // that failed.
    EXPECT_EQ(Ask(kPreventionObject, procedure, payloads[procedure]), Status(1722));
    EXPECT_EQ(Ask(kInjectionObject, procedure, payloads[procedure]),
              Verdict(0x20000000 + procedure));
  }
  // IsRunning is asked before the check, so a stopped feature sees none of the three requests.
  EXPECT_EQ(prevention_->calls, 0);
  for (const char* line : {"200 Prevention: RPC call CheckCreateProcess aborted: status=0x0",
                           "500 Prevention: RPC call CheckCreateSection aborted: status=0x0",
                           "200 Prevention: RPC call CheckCreateFile aborted: status=0x0"})
    EXPECT_TRUE(log().WaitFor(line)) << line;
  // An absent feature is one that does not run.
  prevention_.reset();
  // The getter registered in SetUp now returns null. The call has to test for that before it uses
  // the feature, and it answers as if the feature were stopped.
  EXPECT_EQ(Ask(kPreventionObject, 0, payloads[0]), Status(1722));
}

// The refusals come from different stages: no payload, a bad layout found by the decoder, and a
// SID or file path found wrong when the record is built. The client sees one status for all; only
// the log tells them apart.
TEST_F(PreventionRpcTest, NullAndMalformedRequestsAreInvalidParameters) {
  auto beyond = ProcessRequest(L"\\Device\\HarddiskVolume1\\a.exe", 0);
  // The path has 29 characters, so the count's high byte is already zero and the count becomes
  // 255. From offset 264 that needs 510 bytes, up to 774, while the payload ends at 523.
  beyond[32] = 0xFF;  // the image path's count runs past the payload
  // Three bytes lie properly inside the payload, so decoding succeeds and the request fails only
  // when the SID is converted.
  auto bad_sid = ProcessRequest(L"\\Device\\HarddiskVolume1\\a.exe", 0, {7, 7, 7});
  const struct {
    const GUID* object;
    std::uint16_t procedure;
    std::vector<std::uint8_t> payload;
    const char* line;
  } cases[] = {
      {&kPreventionObject, 0, {}, "200 Prevention: RPC call CheckCreateProcess aborted: invalid"},
      {&kPreventionObject, 1, {}, "500 Prevention: RPC call CheckCreateSection aborted: invalid"},
      {&kInjectionObject, 2, {}, "200 CodeInjection: RPC call CheckCreateFile aborted: invalid"},
      {&kPreventionObject, 0, beyond,
       "200 Prevention: RPC call CheckCreateProcess refused the "
       "request: NativeImagePath lies outside the payload"},
      {&kInjectionObject, 0, bad_sid,
       "200 CodeInjection: RPC call CheckCreateProcess refused the "
       "request: UserSid is no SID"},
      {&kPreventionObject, 2, FileRequest(L"\\Device\\HarddiskVolume1\\f", {1, 9}),
       "200 Prevention: RPC call CheckCreateFile refused the request: UserSid is no SID"},
      // The digest opens only kernel paths.
      {&kInjectionObject, 2, FileRequest(L"data\\f.txt"),
       "200 CodeInjection: RPC call CheckCreateFile refused the request: FilePath is no kernel"},
      {&kInjectionObject, 2, FileRequest(L""), "FilePath is no kernel path"},
      {&kPreventionObject, 1, std::vector<std::uint8_t>(151, 0), "the fixed part is short"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Ask(*c.object, c.procedure, c.payload), Status(RPC_E_INVALID_PARAMETER)) << c.line;
  }
  // A second loop, since the lines may be written after the answers have arrived.
  for (const auto& c : cases) EXPECT_TRUE(log().WaitFor(c.line)) << c.line;
  // Each of the nine cases ends in this line, including those that first log why they were
  // refused, so it must appear once per case.
  EXPECT_TRUE(log().WaitFor("aborted: invalid parameter status=0x0", std::size(cases)));
  // No malformed request got as far as a feature.
  EXPECT_EQ(prevention_->calls + injection_->calls, 0);
}

// An exception from the feature must not leave the RPC routine. It is logged with its text, and
// the client gets RPC_E_UNEXPECTED. The server goes on answering, as the later cases show.
TEST_F(PreventionRpcTest, AFeatureThatThrowsEndsTheCallUnexpected) {
  prevention_->fails = true;
  injection_->fails = true;
  const struct {
    const GUID* object;
    std::uint16_t procedure;
    std::vector<std::uint8_t> payload;
    const char* aborted;
  } cases[] = {
      {&kPreventionObject, 0, ProcessRequest(L"\\Device\\HarddiskVolume1\\a.exe", 0),
       "200 Prevention: RPC call CheckCreateProcess aborted: status=0x0"},
      {&kPreventionObject, 1, qvcomm::testing::LoadGoldenRequest(1).form32,
       "500 Prevention: RPC call CheckCreateSection aborted: status=0x0"},
      {&kInjectionObject, 2, FileRequest(L"\\Device\\HarddiskVolume1\\f.txt"),
       "200 CodeInjection: RPC call CheckCreateFile aborted: status=0x0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Ask(*c.object, c.procedure, c.payload), Status(RPC_E_UNEXPECTED)) << c.aborted;
    EXPECT_TRUE(log().WaitFor(c.aborted)) << c.aborted;
  }
  EXPECT_EQ(log().Count("200 Prevention: RPC call CheckCreateProcess failed: the rules are gone"),
            1u);
  EXPECT_EQ(log().Count("200 Prevention: RPC call CheckCreateSection failed: the rules are gone"),
            1u);
  EXPECT_EQ(log().Count("200 CodeInjection: RPC call CheckCreateFile failed: the rules are gone"),
            1u);
  // A procedure the interface does not have.
  EXPECT_EQ(Ask(kPreventionObject, 3, qvcomm::testing::LoadGoldenRequest(1).form32), Status(1745));
}

TEST_F(PreventionRpcTest, ImpersonationOutsideACallFailsWithProductErrorFive) {
  try {
    ImpersonateRpcClientToken(nullptr);
    // Reached only if the call returns, which would mean that it impersonated someone while no
    // call was being served.
    FAIL() << "impersonated without a call";
  } catch (const VELTA::ProductError& e) {
    EXPECT_EQ(e.code(), 5u);
    EXPECT_NE(std::string(e.what()).find("cannot impersonate RPC client"), std::string::npos);
  }
  // SetUp provoked the same failure, but under its own short capture, so this one holds a single
  // line.
  EXPECT_EQ(log().Count("200 Prevention: RPC call cannot impersonate client status=0x6bd"), 1u);
}

// Cancelling is a request to the server, not the end of the call. The feature sees it through
// cancelled(), still returns a verdict, and the client receives that verdict with RPC_S_OK.
TEST_F(PreventionRpcTest, ACallTheClientCancelsGetsTheVerdictTheFeatureThenGives) {
  prevention_->wait_for_cancel = true;
  const rpc::BindingHandle binding = Bind(kPreventionObject);
  const auto payload = ProcessRequest(L"\\Device\\HarddiskVolume1\\a.exe", 0);
  rpc::RPC_ASYNC_STATE state;
  ASSERT_EQ(rpc::RpcAsyncInitializeHandle(&state), rpc::RPC_S_OK);
  HANDLE event = platform::threading::CreateEvent(false, false);
  // Set before the call starts, so the completion has an event to signal.
  state.Event = event;
  ASSERT_EQ(rpc::RpcAsyncCallStart(&state, binding, Prevention::kPreventionInterface, 0, nullptr,
                                   Prevention::EncodeRequest(
                                       payload.data(), static_cast<std::uint32_t>(payload.size()))),
            rpc::RPC_S_OK);
  // Cancelling earlier could hit the call before the feature has it, and the test would then not
  // show that cancelled() turns true during a check.
  ASSERT_TRUE(WaitUntil([&] { return prevention_->entered.load(); }));
  // With false the cancellation is not abortive: the client goes on waiting for the server's
  // reply. With true the call would end at once, without a verdict.
  ASSERT_EQ(rpc::RpcAsyncCancelCall(&state, false), rpc::RPC_S_OK);
  ASSERT_EQ(platform::threading::WaitForSingleObject(event, 20'000),
            platform::threading::WAIT_OBJECT_0);
  std::vector<std::uint8_t> out;
  EXPECT_EQ(rpc::RpcAsyncCompleteCall(&state, &out), rpc::RPC_S_OK);
  // Base 0x10000000 plus 0x40, the value the fake returns only after it has seen the cancellation.
  EXPECT_EQ(Prevention::DecodeVerdict(out), 0x10000040u);
  platform::CloseHandle(event);
  // A call nobody cancels tests false.
  prevention_->wait_for_cancel = false;
  // The fake would add 0x200 if the earlier cancellation were still seen by a new call.
  EXPECT_EQ(Ask(kPreventionObject, 0, payload), Verdict(0x10000000));
}

// Runs one process check from a child process under `uid`: the call's status.
rpc::RPC_STATUS AskAs(std::uint32_t uid, const std::vector<std::uint8_t>& payload) {
  // The child sends its status through this pipe, since an exit code has only eight bits and the
  // status has more.
  int answer[2];
  EXPECT_EQ(::pipe(answer), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(answer[0]);
    // The group is changed before the user, because a process that has given up root may no longer
    // change its group. Exit code 2 reports that the switch failed.
    if (uid != 0 && (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0))
      ::_exit(2);
    // The binding is made after the switch, so the server sees the new account. The child leaves
    // through _exit, so it does not run the fixture's teardown on the host root and runtime it
    // shares with the parent.
    const Answer a = Ask(kPreventionObject, 0, payload);
    ::_exit(::write(answer[1], &a.status, sizeof a.status) == sizeof a.status ? 0 : 4);
  }
  ::close(answer[1]);
  // Stays in place if the child dies without writing, so the caller cannot mistake that for
  // success.
  rpc::RPC_STATUS status = 0xFFFFFFFF;
  // The parent has closed its own write end by now. Otherwise this read would block forever if the
  // child ended without writing.
  const ssize_t got = ::read(answer[0], &status, sizeof status);
  ::close(answer[0]);
  int exit_status = 0;
  ::waitpid(child, &exit_status, 0);
  EXPECT_EQ(got, static_cast<ssize_t>(sizeof status));
  // Failed expectations in the child do not reach this process's results, so its exit code has to
  // be checked here.
  EXPECT_TRUE(WIFEXITED(exit_status) && WEXITSTATUS(exit_status) == 0) << exit_status;
  return status;
}

TEST_F(PreventionRpcTest, OnlyLocalSystemAndTheServiceAccountMayAsk) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client under another account";
  // The other account must be able to pass through these folders. Otherwise it would fail at the
  // file system, and the test would say nothing about the interface's own check.
  for (const auto& folder : {host_root(), host_root() / "run", host_root() / "run" / "rpc"})
    ::chmod(folder.c_str(), 0755);
  const auto payload = ProcessRequest(L"\\Device\\HarddiskVolume1\\a.exe", 0);
  EXPECT_EQ(AskAs(65534, payload), ERROR_ACCESS_DENIED);
  // The denial comes before the feature is asked, so the count stays at zero.
  EXPECT_EQ(prevention_->calls, 0);
  EXPECT_EQ(AskAs(0, payload), rpc::RPC_S_OK);
  EXPECT_EQ(prevention_->calls, 1);
  // Below packet privacy, or without authentication, nobody passes.
  rpc::BindingHandle integrity = Bind(kPreventionObject);
  ASSERT_EQ(
      rpc::RpcBindingSetAuthInfoEx(integrity, nullptr, rpc::RPC_C_AUTHN_LEVEL_PKT_INTEGRITY,
                                   rpc::RPC_C_AUTHN_WINNT, nullptr, rpc::RPC_C_AUTHZ_NONE, nullptr),
      rpc::RPC_S_OK);
  EXPECT_EQ(AskOn(integrity, 0, payload), Status(ERROR_ACCESS_DENIED));
  // This binding never gets authentication settings, unlike those from Bind.
  rpc::BindingHandle plain;
  ASSERT_EQ(rpc::RpcBindingFromStringBinding(
                L"5ec90aef-1a5f-44e5-bc33-51aff2138bb2@ncalrpc:[velta]", &plain),
            rpc::RPC_S_OK);
  EXPECT_EQ(AskOn(plain, 0, payload), Status(ERROR_ACCESS_DENIED));
  // Still the one call made as root, so neither weaker binding reached the feature.
  EXPECT_EQ(prevention_->calls, 1);
}

// The driver channel asks each vector by its object UUID on the one endpoint.
class DriverChannelTest : public qvcomm::testing::SensorDriverTest {
 protected:
  void SetUp() override {
    SensorDriverTest::SetUp();
    ASSERT_EQ(rpc::RpcServerUseProtseqEp(L"ncalrpc", 10, L"velta", nullptr), rpc::RPC_S_OK);
    ASSERT_EQ(rpc::RpcServerListen(0, rpc::RPC_C_LISTEN_MAX_CALLS_DEFAULT, true), rpc::RPC_S_OK);
    // Both vectors are registered before a channel starts, so the first request from the driver
    // already finds its object.
    ASSERT_EQ(RegisterPreventionManager([this] { return prevention_; }), rpc::RPC_S_OK);
    ASSERT_EQ(
        RegisterActivityCheckManager(kInjectionObject, kCodeInjectionManagerType,
                                     CodeInjectionRpc([this] { return injection_; }).Vector()),
        rpc::RPC_S_OK);
  }
  // The runtime is reset before the driver fixture goes, because the registered lambdas refer to
  // this object.
  void TearDown() override {
    rpc::testing::ResetRuntime();
    SensorDriverTest::TearDown();
  }
  // A golden request as the driver writes it, without the user SID its
  // variable data cannot hold.
  static std::vector<std::uint8_t> Request64(int kind) {
    // This is the 64-bit form; the other tests send the 32-bit one. The SID's count stands at 80
    // in the process request and at 116 in the file request.
    auto bytes = qvcomm::testing::LoadGoldenRequest(kind).form64;
    const std::size_t sid_count_at = kind == 0 ? 80 : 116;
    // Clearing both bytes of the count makes the part absent, and its offset is then ignored. The
    // golden data there is a run of counting bytes, which the service would refuse as no SID.
    bytes[sid_count_at] = bytes[sid_count_at + 1] = 0;
    return bytes;
  }
  // Opens a channel for one object, sends one request and drops the channel on return, so a
  // request cannot go through the channel of an earlier object.
  std::uint32_t Send(const wchar_t* object, std::uint32_t kind) {
    Kernel::SysmonActivityControlCommPort channel(object, L"velta", 7, 3000);
    channel.Start();
    EXPECT_TRUE(channel.started());
    // The driver needs the channel's endpoints before it can hand over a request, so the test
    // waits up to ten seconds for them.
    EXPECT_TRUE(driver_->WaitForEndpoints(true, 10'000));
    return driver_->SendRequest(kind, Request64(kind)).verdict;
  }

  std::shared_ptr<FakeFeature> prevention_ = std::make_shared<FakeFeature>(0x10000000);
  std::shared_ptr<FakeFeature> injection_ = std::make_shared<FakeFeature>(0x20000000);
};

TEST_F(DriverChannelTest, ProcessAndFileRequestsReachTheVectorOfTheirObject) {
  EXPECT_EQ(Send(kPreventionObjectUuid, 0), 0x10000000u);
  EXPECT_EQ(Send(kPreventionObjectUuid, 2), 0x10000002u);
  EXPECT_EQ(Send(L"2d9c5071-39dc-4987-b28b-b2ff4ca95269", 0), 0x20000000u);
  // The same numbers that the 32-bit golden requests decode to, so the values survive the way from
  // the driver's form through the channel to the record.
  EXPECT_EQ(prevention_->process().ProcessId, 0x600u);
  EXPECT_EQ(prevention_->file().ProcessId, 0x1234u);
  EXPECT_EQ(injection_->process().UniqueParentProcessId, 0x801u);
}

}  // namespace
}  // namespace VELTA::BL
