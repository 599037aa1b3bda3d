// Commands 1, 27-32, 42 and 43 through real command-port connections.
#include <cstring>
#include <memory>
#include <vector>

#include "platform/base/time.h"
#include "platform/kernel/registry.h"
#include "tavsen/kernel/registry_values.h"
#include "tavsen/parameters/parameters.h"
#include "tavsen/tests/file_commands_fixture.h"
#include "tavsen/tests/kernel_key.h"
#include "velta/qvcomm/qvcomm.h"
#include "velta/qvcomm/tests/golden_request.h"

namespace tavsen {
namespace {

namespace k = platform::kernel;
using testing::FileCommandsTest;
using testing::HresultOf;
using testing::Pack;
using testing::PortsTest;
using testing::ServiceThread;
using testing::U32;
using testing::U64;

constexpr char16_t kParametersPath[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\tavsen\\Parameters";

TEST_F(PortsTest, Command1AnswersTheDriverInformationRecord) {
  ServiceThread& t = Thread(StartService());
  ASSERT_EQ(t.ConnectCommand(), S_OK);
  // Version 1.2.3.4, linked 2020-09-13 12:26:40 UTC (1600000000), checksum 0xABCD.
  TavsenSetDriverInformation(0x0001000200030004ull, 1600000000u, 0xABCDu);
  *TavsenDriverStateFlags() = 0x8000200;
  const auto r = t.Send(1, {}, 24);
  ASSERT_EQ(r.hr, S_OK);
  EXPECT_EQ(r.returned, 24u);
  const std::vector<uint8_t> expected = {
      0x04, 0x00, 0x03, 0x00, 0x02, 0x00, 0x01, 0x00,  // file version
      0x00, 0x80, 0xa6, 0x21, 0xc9, 0x89, 0xd6, 0x01,  // 132444736000000000
      0xcd, 0xab, 0x00, 0x00,                          // checksum
      0x00, 0x02, 0x00, 0x08};                         // state flags
  EXPECT_EQ(r.output, expected);
  EXPECT_EQ(t.Send(1, {}, 20).hr, HresultOf(STATUS_BUFFER_TOO_SMALL));
  ULONG returned = 7;
  alignas(8) uint8_t small[20];
  EXPECT_EQ(TavsenCmdQuerySensorInformation(small, sizeof small, &returned),
            STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(returned, 24u) << "the length needed";
  *TavsenDriverStateFlags() = 0;
  TavsenSetDriverInformation(0, 0, 0);
}

TEST_F(PortsTest, Command27ChangesOnlyTheCommandBitsAndAnswersThePreviousFlags) {
  ServiceThread& t = Thread(StartService());
  ASSERT_EQ(t.ConnectCommand(), S_OK);
  *TavsenConfigFlags() = 0x10005;  // bit 16 is a start-time bit no command changes
  struct Case {
    const char* what;
    ULONG64 set, clear;
    NTSTATUS expected;
    ULONG64 after;
  } cases[] = {
      {"both masks 0", 0, 0, STATUS_INVALID_PARAMETER, 0x10005},
      {"set outside 0x7FFF", 0x8000, 0, STATUS_INVALID_PARAMETER_1, 0x10005},
      {"clear outside 0x7FFF", 0, 0x10000, STATUS_INVALID_PARAMETER_2, 0x10005},
      {"overlap", 0x1, 0x1, STATUS_INVALID_PARAMETER_MIX, 0x10005},
      {"set and clear", 0x4002, 0x1, STATUS_SUCCESS, 0x14006},
      {"clear only", 0, 0x4000, STATUS_SUCCESS, 0x10006},
  };
  ULONG64 previous = 0x10005;
  for (const Case& c : cases) {
    const auto r = t.Send(27, Pack(c.set, c.clear), 16);
    EXPECT_EQ(r.hr, HresultOf(c.expected)) << c.what;
    EXPECT_EQ(*TavsenConfigFlags(), c.after) << c.what;
    if (c.expected == STATUS_SUCCESS) {
      EXPECT_EQ(U64(r.output, 0), previous) << c.what;
      EXPECT_EQ(U64(r.output, 8), 0u) << "the driver's second word is 0: " << c.what;
      EXPECT_EQ(r.returned, 16u);
      previous = c.after;
    }
  }
  // Without an output the change is made and nothing comes back.
  const auto silent = t.Send(27, Pack(ULONG64{0x8}, ULONG64{0}));
  EXPECT_EQ(silent.hr, S_OK);
  EXPECT_EQ(silent.returned, 0u);
  EXPECT_EQ(*TavsenConfigFlags(), 0x1000Eu);
  // Input and output checks come before the masks.
  EXPECT_EQ(t.Send(27, std::vector<uint8_t>(15, 0), 16).hr, HresultOf(STATUS_INFO_LENGTH_MISMATCH));
  EXPECT_EQ(t.Send(27, {}, 16).hr, HresultOf(STATUS_INVALID_USER_BUFFER));
  EXPECT_EQ(t.Send(27, Pack(ULONG64{0x1}, ULONG64{0}), 8).hr, HresultOf(STATUS_BUFFER_TOO_SMALL));
  EXPECT_EQ(*TavsenConfigFlags(), 0x1000Eu) << "a refused output changes nothing";

  const auto query = t.Send(28, {}, 8);
  ASSERT_EQ(query.hr, S_OK);
  EXPECT_EQ(U64(query.output, 0), 0x1000Eu);
  EXPECT_EQ(query.returned, 8u);
  EXPECT_EQ(t.Send(28, {}, 4).hr, HresultOf(STATUS_BUFFER_TOO_SMALL));
  *TavsenConfigFlags() = 0;
}

// The revision in the Parameters key: created at start when absent, kept
// across restarts, renewed by command 42 and stored once per new value.
class RevisionTest : public PortsTest {
 protected:
  void SetUp() override {
    PortsTest::SetUp();
    clock_ = std::make_shared<platform::ManualClock>(132000000000000000ull);
    platform::SetClock(clock_);
    k::RtlInitUnicodeString(&path_, kParametersPath);
  }
  void TearDown() override {
    TavsenTeardownFileControlFlags();
    platform::SetClock(nullptr);
    PortsTest::TearDown();
  }
  static HANDLE Key() { return testing::CreateKernelKey(kParametersPath); }
  static NTSTATUS Stored(ULONG64* value) {
    HANDLE key = Key();
    UNICODE_STRING name;
    k::RtlInitUnicodeString(&name, u"FcfRevision");
    const NTSTATUS status = TavsenQueryQwordValue(key, &name, value);
    k::ZwClose(key);
    return status;
  }
  static void Store(ULONG64 value) {
    HANDLE key = Key();
    UNICODE_STRING name;
    k::RtlInitUnicodeString(&name, u"FcfRevision");
    EXPECT_EQ(k::ZwSetValueKey(key, &name, 0, k::REG_QWORD, &value, 8), STATUS_SUCCESS);
    k::ZwClose(key);
  }
  ULONG64 Query(ServiceThread& t) {
    const auto r = t.Send(43, {}, 16);
    EXPECT_EQ(r.hr, S_OK);
    EXPECT_EQ(r.returned, 16u);
    EXPECT_EQ(U64(r.output, 0), 0u) << "the driver answers 0 first";
    return U64(r.output, 8);
  }

  std::shared_ptr<platform::ManualClock> clock_;
  UNICODE_STRING path_{};
};

TEST_F(RevisionTest, AbsentOrZeroRevisionIsCreatedFromTheLoadTime) {
  ULONG64 stored = 0;
  EXPECT_EQ(Stored(&stored), STATUS_OBJECT_NAME_NOT_FOUND);
  for (bool zero : {false, true}) {
    if (zero) Store(0);
    ASSERT_EQ(TavsenInitFileControlFlags(&path_), STATUS_SUCCESS);
    ASSERT_EQ(Stored(&stored), STATUS_SUCCESS);
    EXPECT_EQ(stored, 132000000000000000ull + (zero ? 10'000'000 : 0)) << zero;
    EXPECT_EQ(TavsenFileControlFlagsRevision(), stored);
    TavsenTeardownFileControlFlags();
    clock_->Advance(std::chrono::seconds(1));
  }
  // A restart resumes with what is stored.
  ASSERT_EQ(TavsenInitFileControlFlags(&path_), STATUS_SUCCESS);
  EXPECT_EQ(TavsenFileControlFlagsRevision(), 132000000010000000ull);
}

TEST_F(RevisionTest, Command42RenewsAndStoresOncePerTick) {
  Store(0x1234);
  ASSERT_EQ(TavsenInitFileControlFlags(&path_), STATUS_SUCCESS);
  ServiceThread& t = Thread(StartService());
  ASSERT_EQ(t.ConnectCommand(), S_OK);
  EXPECT_EQ(Query(t), 0x1234u);
  EXPECT_EQ(t.Send(42, {}).hr, S_OK);
  ULONG64 stored = 0;
  ASSERT_EQ(Stored(&stored), STATUS_SUCCESS);
  EXPECT_EQ(stored, 132000000000000000ull);
  EXPECT_EQ(Query(t), stored);
  // The same tick again: the revision is unchanged and the registry not written.
  Store(0x99);
  EXPECT_EQ(t.Send(42, {}).hr, S_OK);
  ASSERT_EQ(Stored(&stored), STATUS_SUCCESS);
  EXPECT_EQ(stored, 0x99u);
  clock_->Advance(std::chrono::milliseconds(5));
  EXPECT_EQ(t.Send(42, {}).hr, S_OK);
  ASSERT_EQ(Stored(&stored), STATUS_SUCCESS);
  EXPECT_EQ(stored, 132000000000050000ull);
  EXPECT_EQ(t.Send(43, {}, 12).hr, HresultOf(STATUS_BUFFER_TOO_SMALL));
  // A registry that refuses the write: its status, and the new revision in effect.
  k::test::FailRoutine("ZwSetValueKey", STATUS_ACCESS_DENIED);
  clock_->Advance(std::chrono::milliseconds(5));
  EXPECT_EQ(t.Send(42, {}).hr, HresultOf(STATUS_ACCESS_DENIED));
  k::test::FailRoutine("ZwSetValueKey", STATUS_SUCCESS);
  EXPECT_EQ(Query(t), 132000000000100000ull);
  ASSERT_EQ(Stored(&stored), STATUS_SUCCESS);
  EXPECT_EQ(stored, 132000000000050000ull);
  TavsenTeardownFileControlFlags();
  EXPECT_EQ(t.Send(42, {}).hr, HresultOf(STATUS_FLT_DELETING_OBJECT)) << "during unload";
}

// Commands 29-32 on the caller's file handles, in both callers' layouts.
TEST_F(FileCommandsTest, FileControlFlagCommandsCheckInputThenHandle) {
  FileCommandsTest::WriteHostFile(L"C:\\fcf.txt", {1, 2, 3});
  for (bool is32bit : {false, true}) {
    ServiceThread& t = Thread(StartService(0, is32bit));
    ASSERT_EQ(t.ConnectCommand(), S_OK);
    const ULONG64 good = Value(OpenHandle(t, u"C:\\fcf.txt"));
    const ULONG64 bad = 0x7770;
    // The caller's layout: a u64 handle after 8 reserved bytes, or a u32 after 4.
    auto handlePayload = [&](ULONG64 handle) {
      return is32bit ? Pack(ULONG{0}, static_cast<ULONG>(handle)) : Pack(ULONG64{0}, handle);
    };
    auto withFlags = [&](ULONG64 handle, ULONG64 flags) {
      auto p = handlePayload(handle);
      const auto f = Pack(flags);
      p.insert(p.end(), f.begin(), f.end());
      return p;
    };
    const auto tooShort = std::vector<uint8_t>(is32bit ? 7 : 15, 0);
    struct Case {
      const char* what;
      ULONG code;
      std::vector<uint8_t> payload;
      DWORD output;
      NTSTATUS expected;
    } cases[] = {
        {"29 flags 2, bad handle", 29, withFlags(bad, 2), 0, STATUS_INVALID_PARAMETER_2},
        {"29 flags 1, bad handle", 29, withFlags(bad, 1), 0, STATUS_INVALID_HANDLE},
        {"29 flags 1, good handle", 29, withFlags(good, 1), 0, STATUS_NOT_SUPPORTED},
        {"29 flags 0, good handle", 29, withFlags(good, 0), 0, STATUS_NOT_SUPPORTED},
        {"29 short", 29, handlePayload(good), 0, STATUS_INFO_LENGTH_MISMATCH},
        {"30 output 16, bad handle", 30, handlePayload(bad), 16, STATUS_BUFFER_TOO_SMALL},
        {"30 no payload", 30, {}, 24, STATUS_INVALID_USER_BUFFER},
        {"30 bad handle", 30, handlePayload(bad), 24, STATUS_INVALID_HANDLE},
        {"30 good handle", 30, handlePayload(good), 24, STATUS_NOT_SUPPORTED},
        {"31 short", 31, tooShort, 0, STATUS_INFO_LENGTH_MISMATCH},
        {"31 bad handle", 31, handlePayload(bad), 0, STATUS_INVALID_HANDLE},
        {"31 good handle", 31, handlePayload(good), 0, STATUS_NOT_SUPPORTED},
        {"32 bad handle", 32, handlePayload(bad), 0, STATUS_INVALID_HANDLE},
        {"32 never opened since start", 32, handlePayload(good), 0, STATUS_NOT_FOUND},
    };
    for (const Case& c : cases) {
      const auto r = t.Send(c.code, c.payload, c.output);
      EXPECT_EQ(r.hr, HresultOf(c.expected)) << c.what << (is32bit ? " (32-bit)" : "");
      // A refused output names the length needed; other failures return nothing.
      EXPECT_EQ(r.returned, c.expected == STATUS_BUFFER_TOO_SMALL ? 24u : 0u) << c.what;
    }
  }
}

TEST_F(FileCommandsTest, Command32ForgetsTheCachedHash) {
  FileCommandsTest::WriteHostFile(L"C:\\hashed.exe", {'M', 'Z'});
  ServiceThread& t = Thread(StartService());
  ASSERT_EQ(t.ConnectCommand(), S_OK);
  k::PFILE_OBJECT file = nullptr;
  const ULONG64 handle = Value(OpenHandle(t, u"C:\\hashed.exe", k::GENERIC_READ, 7, &file));
  ASSERT_NE(file, nullptr);
  k::PFLT_INSTANCE instance = nullptr;
  ASSERT_EQ(TavsenGetVolumeInstance(filter_, file, &instance), STATUS_SUCCESS);
  TavsenStreamContext* stream = nullptr;
  bool created = false;
  ULONG failurePoint = 0;
  ASSERT_EQ(TavsenGetOrCreateStreamContext(filter_, instance, file, InstanceOf(file),
                                           kStreamUnmodified, 1, &stream, &created, &failurePoint),
            STATUS_SUCCESS);
  stream->flags = kStreamUnmodified | kStreamHashValid;
  stream->hash.key = 77;
  std::memset(stream->hash.md5, 0xAA, sizeof stream->hash.md5);
  std::memset(stream->hash.sha256, 0xBB, sizeof stream->hash.sha256);
  EXPECT_EQ(t.Send(32, Pack(ULONG64{0}, handle)).hr, S_OK);
  EXPECT_EQ(static_cast<ULONG>(stream->flags), kStreamUnmodified) << "only the hash flag goes";
  const TavsenCachedHash zero{};
  EXPECT_EQ(std::memcmp(&stream->hash, &zero, sizeof zero), 0);
  k::FltReleaseContext(stream);
  k::FltObjectDereference(instance);
}

// The service library's buffers (its golden command table, 64-bit caller
// layout) and its calls against the driver.
TEST_F(FileCommandsTest, TheServiceLibrarysConfigurationCommandsAreAnswered) {
  UNICODE_STRING path;
  k::RtlInitUnicodeString(&path, kParametersPath);
  ASSERT_EQ(Start([&] { return TavsenInitFileControlFlags(&path); },
                  TavsenTeardownFileControlFlags),
            STATUS_SUCCESS);
  WriteHostFile(L"C:\\controlled.exe", {'M', 'Z'});
  ServiceThread& t = Thread(StartService());
  ASSERT_EQ(t.ConnectCommand(), S_OK);
  const ULONG64 handle = Value(OpenHandle(t, u"C:\\controlled.exe"));
  *TavsenConfigFlags() = 0x400;
  auto golden = qvcomm::testing::LoadCommandTable("commands.txt");
  auto send = [&](const char* name, DWORD output) {
    std::vector<uint8_t> bytes = golden.at(name);
    // The table's handle 0x1234 sits at payload offset 8 of the file commands.
    if (bytes.size() >= 12 + 16 && bytes[0] >= 29 && bytes[0] <= 31) {
      std::memcpy(bytes.data() + 12 + 8, &handle, 8);
    }
    testing::CommandBuffer buffer(0, std::vector<uint8_t>(bytes.begin() + 12, bytes.end()));
    std::memcpy(buffer.bytes(), bytes.data(), 12);
    return t.SendBuffer(buffer, output);
  };
  struct Case {
    const char* name;
    DWORD output;
    NTSTATUS expected;
    ULONG returned;
  } cases[] = {
      {"query_sensor_information", 24, STATUS_SUCCESS, 24},
      {"set_config_flags", 16, STATUS_SUCCESS, 16},  // sets 0x40, clears 0x400
      {"query_config_flags", 8, STATUS_SUCCESS, 8},
      {"set_file_control_flags", 0, STATUS_NOT_SUPPORTED, 0},
      {"query_file_control_flags", 24, STATUS_NOT_SUPPORTED, 0},
      {"remove_file_control_flags", 0, STATUS_NOT_SUPPORTED, 0},
      {"update_fcf_revision", 0, STATUS_SUCCESS, 0},
      {"query_fcf_revision", 16, STATUS_SUCCESS, 16},
  };
  for (const Case& c : cases) {
    const auto r = send(c.name, c.output);
    EXPECT_EQ(r.hr, HresultOf(c.expected)) << c.name;
    EXPECT_EQ(r.returned, c.returned) << c.name;
  }
  EXPECT_EQ(*TavsenConfigFlags(), 0x40u);

  t.Run([&] {
    QvcommClient* client = nullptr;
    ASSERT_EQ(QvcommInitialize(), S_OK);
    ASSERT_EQ(QvcommConnectCommandPort(&client), S_OK);
    std::uint64_t previous = 0, flags = 0, revision = 0;
    EXPECT_EQ(QvcommSetConfigFlags(client, 0x1, 0x40, &previous), S_OK);
    EXPECT_EQ(previous, 0x40u) << "the library reads the driver's previous flags";
    EXPECT_EQ(QvcommQueryConfigFlags(client, &flags), S_OK);
    EXPECT_EQ(flags, 0x1u);
    EXPECT_EQ(QvcommSetConfigFlags(client, 0x8000, 0, nullptr),
              QvcommHresultFromNtStatus(STATUS_INVALID_PARAMETER_1));
    EXPECT_EQ(QvcommQueryFileControlFlagsRevision(client, &revision), S_OK);
    EXPECT_EQ(revision, TavsenFileControlFlagsRevision()) << "the second word of the reply";
    EXPECT_EQ(QvcommUpdateFileControlFlagsRevision(client), S_OK);
    uint8_t info[24] = {};
    DWORD length = 0;
    EXPECT_EQ(QvcommQuerySensorInformation(client, info, sizeof info, &length), S_OK);
    EXPECT_EQ(length, 24u);
    const HANDLE file = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(handle));
    const HRESULT notSupported = QvcommHresultFromNtStatus(STATUS_NOT_SUPPORTED);
    EXPECT_EQ(QvcommSetFileControlFlags(client, file, 1), notSupported);
    EXPECT_EQ(QvcommQueryFileControlFlags(client, file, &flags, nullptr), notSupported);
    EXPECT_EQ(QvcommRemoveFileControlFlags(client, file), notSupported);
    EXPECT_EQ(QvcommDisconnect(client), S_OK);
    EXPECT_EQ(QvcommUninitialize(), S_OK);
  });
  *TavsenConfigFlags() = 0;
}

}  // namespace
}  // namespace tavsen
