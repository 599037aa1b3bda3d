#include "velta/sensor_api.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/environment.h"
#include "platform/base/os_identity.h"
#include "platform/base/text.h"
#include "platform/fs/path.h"
#include "platform/registry/registry.h"
#include "platform/security/sid.h"
#include "platform/security/token.h"
#include "tool/system/bl_log.h"
#include "tool/system/error.h"
#include "tool/system_audit/ioc/process_memory.h"
#include "tool/system_audit/runtime_process_info.h"
#include "tool/system_audit/tests/precise_time_edges.h"
#include "velta/device_path_resolver.h"
#include "velta/qvcomm/tests/sensor_driver_fixture.h"

namespace {

using qvcomm::testing::TestSensorDriver;
using VELTA::BL::DevicePathResolver;
using VELTA::BL::Kernel::SensorApi;

// The "bl" lines of a test.
class LogCapture {
 public:
  LogCapture() {
    VELTA::BL::SetLogSink([this](int level, const std::string& text) {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::to_string(level) + " " + text);
    });
  }
  ~LogCapture() { VELTA::BL::SetLogSink(nullptr); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  int Count(const std::string& part) {
    int n = 0;
    for (const auto& line : lines())
      if (line.find(part) != std::string::npos) ++n;
    return n;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

void Put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  std::memcpy(&b[at], &v, 4);
}
void Put64(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v) {
  std::memcpy(&b[at], &v, 8);
}

// A process-information record laid out from the driver's table: the fixed
// part, thirteen (length, offset) pairs at 176..272 and the parts after 328.
class RecordBuilder {
 public:
  RecordBuilder() : bytes_(328, 0) {}
  RecordBuilder& U32(std::size_t at, std::uint32_t v) {
    Put32(bytes_, at, v);
    return *this;
  }
  RecordBuilder& U64(std::size_t at, std::uint64_t v) {
    Put64(bytes_, at, v);
    return *this;
  }
  RecordBuilder& Bytes(int part, const std::vector<std::uint8_t>& data) {
    const std::size_t offset = bytes_.size();
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    Put32(bytes_, 176 + 8 * part, static_cast<std::uint32_t>(data.size()));
    Put32(bytes_, 180 + 8 * part, static_cast<std::uint32_t>(offset));
    return *this;
  }
  RecordBuilder& Text(int part, const std::u16string& text) {
    std::vector<std::uint8_t> data(text.size() * 2);
    if (!data.empty()) std::memcpy(data.data(), text.data(), data.size());
    return Bytes(part, data);
  }
  std::vector<std::uint8_t> bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

class SensorApiTest : public qvcomm::testing::SensorDriverTest {
 protected:
  void SetUp() override {
    SensorDriverTest::SetUp();
    platform::SetEnvironmentVariable(L"SystemRoot", std::wstring(L"C:\\Windows"));
    std::vector<std::uint8_t> list(8, 0);
    driver_->ScriptSized(26, list);
  }
  void TearDown() override {
    api_.reset();
    platform::ResetOsIdentity();
    SensorDriverTest::TearDown();
  }
  SensorApi& Api() {
    if (!api_) api_ = std::make_unique<SensorApi>();
    return *api_;
  }
  std::vector<std::uint8_t> LastPayload(std::uint32_t code) {
    const auto commands = driver_->commands();
    for (auto it = commands.rbegin(); it != commands.rend(); ++it) {
      if (it->code == code)
        return std::vector<std::uint8_t>(it->input.begin() + 12, it->input.end());
    }
    return {};
  }
  std::vector<std::uint32_t> Codes() {
    std::vector<std::uint32_t> codes;
    for (const auto& c : driver_->commands()) codes.push_back(c.code);
    return codes;
  }

  LogCapture log_;
  std::unique_ptr<SensorApi> api_;
};

TEST_F(SensorApiTest, ConstructionLogsTheSensorInformationAndALoadFailure) {
  Api();
  // No "tavsen" service on this host: the load fails, the object goes on.
  EXPECT_EQ(log_.Count("200 Load Sensor failed: "), 1);
  EXPECT_EQ(log_.Count("SensorApi: sensor information:\r\nversion      : "), 1);
  EXPECT_EQ(log_.Count("\r\ntimedatestamp: "), 1);
  EXPECT_EQ(log_.Count("unable to create communication"), 0);
}

// The driver's time stamp is written as the convertor writes any FILETIME:
// a zeroed block gives the FILETIME epoch, not 1970, and a value without a
// calendar date keeps the form with zeroed fields.
TEST_F(SensorApiTest, TheTimeStampKeepsTheDateTimeFormAtEveryValue) {
  for (const auto& edge : system_audit::testing::kPreciseTimeEdges) {
    std::vector<std::uint8_t> information(24, 0);
    Put64(information, 8, edge.filetime);
    driver_->Script(1, 0, information);
    const std::string line = std::string("\r\ntimedatestamp: ") + edge.text;
    const int before = log_.Count(line);
    api_.reset();
    Api();
    EXPECT_EQ(log_.Count(line), before + 1) << edge.filetime;
  }
}

bool LoadDriverPrivilegeEnabled() {
  namespace sec = platform::security;
  sec::Token token;
  if (sec::OpenCurrentProcessToken(sec::TOKEN_QUERY, &token) != ERROR_SUCCESS) return false;
  return sec::PrivilegeEnabled(token, sec::LUID{10, 0});
}

TEST_F(SensorApiTest, TheDriverIsLoadedUnderTheLoadDriverPrivilegeOnly) {
  namespace sec = platform::security;
  sec::Token token;
  ASSERT_EQ(sec::OpenCurrentProcessToken(sec::TOKEN_ADJUST_PRIVILEGES | sec::TOKEN_QUERY, &token),
            ERROR_SUCCESS);
  bool not_all = false;
  ASSERT_EQ(sec::AdjustTokenPrivileges(token, {{sec::LUID{10, 0}, 0}}, &not_all), ERROR_SUCCESS);
  if (not_all) GTEST_SKIP() << "the process token does not hold SeLoadDriverPrivilege";
  ASSERT_FALSE(LoadDriverPrivilegeEnabled());
  Api();
  // The load got past the privilege check to the missing service (1060),
  // and the privilege is off again afterwards.
  EXPECT_EQ(log_.Count("Load Sensor failed: winapi error occured at source velta\\sensorapi(39): "
                       "error code 2147943460, Unable to start sensor"),
            1);
  EXPECT_FALSE(LoadDriverPrivilegeEnabled());
}

TEST_F(SensorApiTest, ProcessInformationIsDecodedFromTheRecord) {
  platform::fs::MapVolume(L"\\Device\\HarddiskVolume3", L'D');
  const auto system = platform::security::SidToBinary(platform::security::LocalSystemSid());
  const std::vector<std::uint8_t> sha(32, 0xAB), md5(16, 0xCD), privileges(20, 0x11);
  const auto record = RecordBuilder()
                          .U32(0x00, 0x1234)
                          .U32(0x04, 0x10)
                          .U32(0x08, 0x4)
                          .U64(0x10, 0x1111)
                          .U64(0x18, 0x2222)
                          .U64(0x20, 0x3333)
                          .U64(0x28, 0x01D9000000000000ull)
                          .U32(0x38, 0x80000001u)
                          .U64(0x78, 0x3E7)
                          .U32(0x80, 0x4000)
                          .U32(0x84, 1)
                          .U32(0x88, 2)
                          .Bytes(0, privileges)
                          .Bytes(1, std::vector<std::uint8_t>(system.begin(), system.end()))
                          .Text(2, u"\\Device\\HarddiskVolume3\\Tools\\app.exe")
                          .Text(3, u"\\SystemRoot\\system32\\app.exe -x")
                          .Text(4, u"D:\\Tools\\")
                          .Text(5, u"\\Device\\HarddiskVolume9\\parent.exe")
                          .Text(6, u"\\??\\C:\\parent.exe")
                          .Text(7, u"\\Device\\HarddiskVolume1\\Windows\\gp.exe")
                          .Text(8, u"")
                          .Bytes(9, sha)
                          .Bytes(10, md5)
                          .Bytes(11, std::vector<std::uint8_t>(32, 0x01))
                          .Bytes(12, std::vector<std::uint8_t>(32, 0x02))
                          .bytes();
  driver_->ScriptSized(23, record);
  const auto info = Api().QueryProcessInformation(0x1234);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->pid(), 0x1234u);
  EXPECT_EQ(info->unique_pid(), 0x1111u);
  EXPECT_EQ(info->parent_pid(), 0x10u);
  EXPECT_EQ(info->parent_unique_pid(), 0x2222u);
  EXPECT_EQ(info->grandparent_pid(), 0x4u);
  EXPECT_EQ(info->grandparent_unique_pid(), 0x3333u);
  EXPECT_EQ(info->start_time(), 0x01D9000000000000ull);
  EXPECT_EQ(info->process_flags(), 0x80000001ull) << "bit 31 stays in the low half";
  EXPECT_EQ(info->logon_id(), 0x3E7);
  EXPECT_EQ(info->integrity_level(), 0x4000);
  EXPECT_EQ(info->session_id(), 1);
  EXPECT_EQ(info->logon_type(), 2);
  EXPECT_EQ(info->user_sid(), L"S-1-5-18");
  EXPECT_EQ(info->image_path(), L"D:\\Tools\\app.exe");
  EXPECT_EQ(info->command_line(), L"C:\\Windows\\system32\\app.exe -x");
  EXPECT_EQ(info->current_directory(), L"D:\\Tools\\");
  EXPECT_EQ(info->parent_image_path(), L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume9\\parent.exe");
  EXPECT_EQ(info->parent_command_line(), L"C:\\parent.exe");
  EXPECT_EQ(info->grandparent_image_path(), L"C:\\Windows\\gp.exe");
  EXPECT_EQ(info->grandparent_command_line(), L"");
  EXPECT_EQ(info->image_hash_sha256(), sha);
  EXPECT_EQ(info->image_hash_md5(), md5);
  EXPECT_EQ(info->parent_sha256(), std::vector<std::uint8_t>(32, 0x01));
  EXPECT_EQ(info->grandparent_sha256(), std::vector<std::uint8_t>(32, 0x02));
  ASSERT_EQ(info->token_privileges_size(), 20u);
  EXPECT_EQ(info->token_privileges()[0], 0x11);
  // The record as the driver sent it: class 1 for the pid.
  EXPECT_EQ(LastPayload(23), (std::vector<std::uint8_t>{0x34, 0x12, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}));
}

TEST_F(SensorApiTest, ShortAndDamagedRecordsAreRefused) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> record;
    bool decoded;
  };
  std::vector<std::uint8_t> bare(328, 0);
  Put32(bare, 0, 7);
  std::vector<std::uint8_t> outside = bare;
  Put32(outside, 192, 8);    // image path: 8 bytes
  Put32(outside, 196, 324);  // from 324: past the end
  std::vector<std::uint8_t> wrapping = bare;
  Put32(wrapping, 200, 0xFFFFFFF0u);
  Put32(wrapping, 204, 0x20);
  std::vector<std::uint8_t> bad_sid = bare;
  Put32(bad_sid, 184, 3);
  Put32(bad_sid, 188, 0);
  const Case cases[] = {
      {"327 bytes", std::vector<std::uint8_t>(327, 0), false},
      {"328 bytes, every part empty", bare, true},
      {"a part past the received bytes", outside, false},
      {"a length that wraps", wrapping, false},
  };
  for (const auto& c : cases) {
    driver_->ScriptSized(23, c.record);
    const auto info = Api().QueryProcessInformation(7);
    EXPECT_EQ(info != nullptr, c.decoded) << c.what;
    if (info) {
      EXPECT_EQ(info->user_sid(), L"S-1-0-0") << c.what;
      EXPECT_EQ(info->image_path(), L"") << c.what;  // an empty path stays empty
    }
  }
  EXPECT_EQ(log_.Count("Unable to query process information: pid=7, status=0x0, length=327"), 1);
  // A SID part that is no SID is a failure of the query, not a crash.
  driver_->ScriptSized(23, bad_sid);
  EXPECT_THROW(Api().QueryProcessInformation(7), std::exception);

  driver_->Script(23, static_cast<NTSTATUS>(0xC000000Bu));  // no such process
  EXPECT_EQ(Api().QueryProcessInformation(99), nullptr);
  EXPECT_EQ(log_.Count("Unable to query size of process information: pid=99, status=0x"), 1);
}

std::vector<std::uint8_t> ProcessList(std::uint32_t count, std::size_t entries) {
  std::vector<std::uint8_t> list(8 + 24 * entries, 0);
  Put32(list, 0, count);
  for (std::size_t i = 0; i < entries; ++i) {
    Put32(list, 8 + 24 * i, static_cast<std::uint32_t>(100 + i));
    Put64(list, 16 + 24 * i, 0x0102030405060708ull + i);
    Put64(list, 24 + 24 * i, 0x9000 + i);
  }
  return list;
}

TEST_F(SensorApiTest, ProcessListsHoldEveryEntryTheyAnnounce) {
  const struct {
    const char* what;
    std::vector<std::uint8_t> reply;
    std::size_t expected;
  } cases[] = {
      {"one process in 32 bytes", ProcessList(1, 1), 1},
      {"three processes", ProcessList(3, 3), 3},
      {"an empty list", ProcessList(0, 0), 0},
      {"a count beyond the bytes", ProcessList(2, 1), 0},
      {"a count of 2^32-1", ProcessList(0xFFFFFFFFu, 1), 0},
  };
  for (const auto& c : cases) {
    driver_->ScriptSized(26, c.reply);
    const auto list = Api().QueryProcessList();
    ASSERT_EQ(list.size(), c.expected) << c.what;
    for (std::size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(list[i].pid, 100 + i);
      EXPECT_EQ(list[i].creation_time_low, 0x05060708u + i);
      EXPECT_EQ(list[i].creation_time_high, 0x01020304u);
      EXPECT_EQ(list[i].zero, 0u);
      EXPECT_EQ(list[i].unique_pid, 0x9000u + i);
    }
  }
}

TEST_F(SensorApiTest, AListThatKeepsAskingForMoreWithoutGrowingEnds) {
  // The size query asks for 32 bytes; every later answer says "more" but no
  // more than the buffer already holds.
  int calls = 0;
  driver_->ScriptHandler(26, [&](ULONG capacity) {
    ++calls;
    if (capacity == 0) return TestSensorDriver::Answer{STATUS_BUFFER_TOO_SMALL, {}, 32};
    return TestSensorDriver::Answer{STATUS_BUFFER_OVERFLOW, ProcessList(1, 1), capacity};
  });
  EXPECT_TRUE(Api().QueryProcessList().empty());
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(log_.Count("Unable to query process list: status=0x800700ea, resultLength=32"), 1);
}

TEST_F(SensorApiTest, EnumerationAsksEveryListedProcess) {
  driver_->ScriptSized(26, ProcessList(2, 2));
  std::vector<std::uint8_t> record(328, 0);
  Put32(record, 0, 100);
  driver_->ScriptSized(23, record);
  const auto processes = Api().EnumerateProcesses();
  ASSERT_EQ(processes.size(), 2u);
  std::vector<std::uint32_t> asked;
  for (const auto& c : driver_->commands()) {
    if (c.code == 23 && c.output_capacity >= 328) asked.push_back(c.input[12] | c.input[13] << 8);
  }
  EXPECT_EQ(asked, (std::vector<std::uint32_t>{100, 101}));
  // A record the driver cannot give is left out.
  driver_->ScriptSized(23, std::vector<std::uint8_t>(100));
  EXPECT_TRUE(Api().EnumerateProcesses().empty());
}

TEST_F(SensorApiTest, TerminateSendsTheModeAndThrowsOnFailure) {
  driver_->Script(21, STATUS_SUCCESS);
  EXPECT_EQ(Api().TerminateProcess(0x44, 5, true), S_OK);
  EXPECT_EQ(LastPayload(21), (std::vector<std::uint8_t>{0x44, 0, 0, 0, 2, 0, 0, 0, 5, 0, 0, 0}));
  EXPECT_EQ(Api().TerminateProcess(0x44, 5, false), S_OK);
  EXPECT_EQ(LastPayload(21), (std::vector<std::uint8_t>{0x44, 0, 0, 0, 1, 0, 0, 0, 5, 0, 0, 0}));
  driver_->Script(21, STATUS_ACCESS_DENIED);
  try {
    Api().TerminateProcess(0x44, 5, true);
    FAIL() << "no exception";
  } catch (const error::win32exception& e) {
    EXPECT_EQ(e.line(), 351);
    EXPECT_EQ(e.code(), 0x80070005u);
  }
}

TEST_F(SensorApiTest, FlagsAndProcessControlLogTheirStatus) {
  driver_->Script(25, STATUS_SUCCESS, {0x07, 0, 0xFF, 0xFF, 0, 0, 0, 0});
  EXPECT_EQ(Api().QueryProcessFlags(9), 0xFFFF0007u);
  EXPECT_EQ(log_.Count("400 Query Process flags: pid=9, flags=0xffff0007, status=0x0"), 1);
  driver_->Script(25, STATUS_ACCESS_DENIED);
  EXPECT_EQ(Api().QueryProcessFlags(9), 0u);
  driver_->Script(24, STATUS_SUCCESS);
  EXPECT_TRUE(Api().SetProcessFlags(9, 0x60800000));
  EXPECT_EQ(log_.Count("Set Process flags: pid=9, flags=0x60800000, status=0x0"), 1);
  driver_->Script(2, STATUS_ACCESS_DENIED);
  EXPECT_FALSE(Api().SuspendProcess(9));
  EXPECT_EQ(log_.Count("Suspend Process: pid=9, status=0x80070005"), 1);
  driver_->Script(3, STATUS_SUCCESS);
  EXPECT_TRUE(Api().ResumeProcess(9));
  driver_->Script(28, STATUS_ACCESS_DENIED);
  EXPECT_EQ(Api().QueryConfigFlags(), 0u);
  EXPECT_EQ(log_.Count("200 Unable to query config flags: 0x80070005"), 1);
}

TEST_F(SensorApiTest, SignatureLevelDecidesTheConfigMasks) {
  namespace reg = platform::registry;
  const std::wstring key_path = L"SOFTWARE\\LumetricaLab\\VELTA\\4.0\\Environment";
  driver_->Script(28, STATUS_SUCCESS, {0x01, 0, 0, 0, 0, 0, 0, 0});
  driver_->Script(27, STATUS_SUCCESS, std::vector<std::uint8_t>(16));
  auto masks = [&] {
    std::uint64_t set = 0, clear = 0;
    const auto payload = LastPayload(27);
    EXPECT_EQ(payload.size(), 16u);
    if (payload.size() == 16) {
      std::memcpy(&set, payload.data(), 8);
      std::memcpy(&clear, payload.data() + 8, 8);
    }
    return std::pair{set, clear};
  };
  // No key: enabled.
  Api().SetConfigFlags(0x40);
  EXPECT_EQ(masks(), (std::pair<std::uint64_t, std::uint64_t>{0x41, 0}));
  ::HKEY key = nullptr;
  ASSERT_EQ(
      reg::RegCreateKeyEx(::HKEY_LOCAL_MACHINE, key_path, 0, reg::KEY_ALL_ACCESS, &key, nullptr),
      ERROR_SUCCESS);
  // The key without the value: enabled.
  Api().SetConfigFlags(0x40);
  EXPECT_EQ(masks(), (std::pair<std::uint64_t, std::uint64_t>{0x41, 0}));
  const DWORD off = 0;
  ASSERT_EQ(reg::RegSetValueEx(key, L"EnableSignatureLevel", reg::REG_DWORD,
                               reinterpret_cast<const BYTE*>(&off), 4),
            ERROR_SUCCESS);
  Api().SetConfigFlags(0x40);
  EXPECT_EQ(masks(), (std::pair<std::uint64_t, std::uint64_t>{0x01, 0x40}));
  EXPECT_GE(log_.Count("400 Current Signature Level mode=disabled"), 1);
  EXPECT_GE(log_.Count("Config features:\r\nconfig flags : 0x1\r\nconfig nflags: 0x1"), 1);
  reg::RegCloseKey(key);
}

TEST_F(SensorApiTest, EnvironmentPathIsSplitUpperCasedAndMadeAbsolute) {
  // Relative, share and device entries of the monitored process are dropped.
  const std::u16string text =
      u"C:\\Windows;;c:\\tools\\bin;relative;\\\\server\\share;\\\\.\\pipe\\x;c:\\a\\..\\b";
  std::vector<std::uint8_t> reply(4 + text.size() * 2);
  Put32(reply, 0, static_cast<std::uint32_t>(text.size() * 2));
  std::memcpy(reply.data() + 4, text.data(), text.size() * 2);
  driver_->ScriptSized(23, reply);
  const auto pieces = Api().QueryProcessEnvironment(5);
  EXPECT_EQ(pieces, (std::vector<std::wstring>{L"C:\\WINDOWS", L"", L"C:\\TOOLS\\BIN", L"C:\\B"}));
  EXPECT_EQ(LastPayload(23), (std::vector<std::uint8_t>{5, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0}));
  // A length beyond the received bytes reads only what came.
  Put32(reply, 0, 0x7FFFFFF0u);
  driver_->ScriptSized(23, reply);
  EXPECT_EQ(Api().QueryProcessEnvironment(5).size(), 4u);  // the same four
  driver_->ScriptSized(23, std::vector<std::uint8_t>(7));
  EXPECT_TRUE(Api().QueryProcessEnvironment(5).empty());
  EXPECT_EQ(log_.Count("Unable to query env process information: pid=5, status=0x0, length=7"), 1);
}

TEST_F(SensorApiTest, FileControlFlagsOpenTheFileAndSendNothingBeforeVista) {
  std::ofstream(drive_c() / "marked.exe") << "MZ";
  driver_->Script(30, STATUS_SUCCESS,
                  {0x01, 0, 0, 0, 0, 0, 0, 0, 0x22, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  driver_->Script(29, STATUS_SUCCESS);
  std::uint64_t previous = 9, second = 9;
  Api().SetFileControlFlags(L"C:\\marked.exe", 1, &previous, &second);
  EXPECT_EQ(previous, 1u);
  EXPECT_EQ(second, 0x22u);
  const auto codes = Codes();
  ASSERT_GE(codes.size(), 2u);
  EXPECT_EQ(codes[codes.size() - 2], 30u);
  EXPECT_EQ(codes.back(), 29u);
  // A missing file is logged, never thrown.
  Api().SetFileControlFlags(L"C:\\missing.exe", 1, nullptr, nullptr);
  EXPECT_EQ(log_.Count("Unable to set file control flags file = 'C:\\missing.exe': "), 1);
  Api().SetFileControlFlags(nullptr, 1, nullptr, nullptr);
  EXPECT_EQ(log_.Count("fileName is nullptr"), 1);

  platform::OsIdentity xp = platform::Windows7Identity();
  xp.major_version = 5;
  xp.minor_version = 1;
  xp.build_number = 2600;
  platform::SetOsIdentity(xp);
  driver_->ClearCommands();
  std::uint64_t revision = 7;
  Api().SetFileControlFlags(L"C:\\marked.exe", 1, nullptr, nullptr);
  Api().RemoveFileControlFlags(L"C:\\marked.exe");
  Api().UpdateFileControlFlagsRevision();
  Api().QueryFileControlFlagsRevision(&revision);
  EXPECT_EQ(revision, 0u);
  EXPECT_TRUE(Codes().empty());
}

TEST(NormalizeCommandLineTest, Prefixes) {
  platform::SetEnvironmentVariable(L"SystemRoot", std::wstring(L"C:\\Windows"));
  const struct {
    const wchar_t* in;
    const wchar_t* out;
  } cases[] = {
      {L"\\SystemRoot\\system32\\smss.exe", L"C:\\Windows\\system32\\smss.exe"},
      {L"%SystemRoot%\\x.exe %TEMP_UNKNOWN%", L"C:\\Windows\\x.exe %TEMP_UNKNOWN%"},
      {L"\\??\\C:\\x.exe", L"C:\\x.exe"},
      {L"\\systemroot\\x.exe", L"\\systemroot\\x.exe"},
      {L"%systemroot%\\x.exe", L"%systemroot%\\x.exe"},
      {L"C:\\plain.exe", L"C:\\plain.exe"},
      {L"", L""},
  };
  for (const auto& c : cases) {
    std::wstring text = c.in;
    VELTA::BL::Kernel::NormalizeCommandLine(text);
    EXPECT_EQ(text, c.out);
  }
}

// The resolver's cache lives as long as the process: each case starts from an
// empty cache over the default volume table plus E: on volume 4.
class DevicePathResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::fs::ResetVolumesForTesting();
    platform::fs::MapVolume(L"\\Device\\HarddiskVolume4", L'E');
    DevicePathResolver::ResetForTesting();
  }
  void TearDown() override {
    platform::fs::ResetVolumesForTesting();
    DevicePathResolver::ResetForTesting();
  }
};

TEST_F(DevicePathResolverTest, DriveLettersAndTheGlobalRootFallback) {
  platform::fs::MapVolume(L"\\Device\\HarddiskVolume5", 0);
  const struct {
    const wchar_t* in;
    const wchar_t* out;
  } cases[] = {
      {L"\\Device\\HarddiskVolume1\\Windows\\a.exe", L"C:\\Windows\\a.exe"},
      {L"\\Device\\HarddiskVolume4\\b.dll", L"E:\\b.dll"},
      // The prefixes are compared case-sensitively.
      {L"\\device\\harddiskvolume4\\b.dll", L"\\\\?\\GLOBALROOT\\device\\harddiskvolume4\\b.dll"},
      // No backslash after the number: no device prefix at all.
      {L"\\Device\\HarddiskVolume4", L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume4"},
      {L"\\Device\\HarddiskVolume7\\c.exe", L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume7\\c.exe"},
      // A volume without a drive letter.
      {L"\\Device\\HarddiskVolume5\\d.exe", L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume5\\d.exe"},
      // Fixed prefixes no volume resolves.
      {L"\\SystemRoot\\System32\\x.dll", L"\\\\?\\GLOBALROOT\\SystemRoot\\System32\\x.dll"},
      {L"\\Device\\Mup\\server\\share\\f", L"\\\\?\\GLOBALROOT\\Device\\Mup\\server\\share\\f"},
      {L"foo\\bar", L"\\\\?\\GLOBALROOT\\foo\\bar"},
      {L"relative.exe", L"\\\\?\\GLOBALROOT\\relative.exe"},
      {L"", L""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DevicePathResolver::TryToDosPath(c.in), c.out) << platform::WideToUtf8(c.in);
  }
}

TEST_F(DevicePathResolverTest, AResolvedVolumeIsAnsweredFromTheCacheAndAFailureIsNot) {
  platform::fs::MapVolume(L"\\Device\\HarddiskVolume3", L'F');
  EXPECT_EQ(DevicePathResolver::ToDosPath(L"\\Device\\HarddiskVolume3\\x.txt"), L"F:\\x.txt");
  // Volume 3 gone from the table: the cached name still answers.
  platform::fs::ResetVolumesForTesting();
  EXPECT_EQ(DevicePathResolver::ToDosPath(L"\\Device\\HarddiskVolume3\\y.txt"), L"F:\\y.txt");

  // Volume 6 fails first, then resolves once it has a letter: failures are
  // not cached.
  EXPECT_EQ(DevicePathResolver::TryToDosPath(L"\\Device\\HarddiskVolume6\\z"),
            L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume6\\z");
  platform::fs::MapVolume(L"\\Device\\HarddiskVolume6", L'G');
  EXPECT_EQ(DevicePathResolver::TryToDosPath(L"\\Device\\HarddiskVolume6\\z"), L"G:\\z");
}

TEST_F(DevicePathResolverTest, AnUnresolvedDeviceThrowsNotFoundAndTryLogsItAt300) {
  try {
    DevicePathResolver::ToDosPath(L"\\Device\\HarddiskVolume9\\a");
    ADD_FAILURE() << "no exception";
  } catch (const error::win32exception& e) {
    EXPECT_EQ(e.code(), 1168u);
    EXPECT_NE(std::string(e.what()).find(
                  "Unable to get Dos Device Name for '\\Device\\HarddiskVolume9'"),
              std::string::npos)
        << e.what();
  }
  LogCapture log;
  // "\WindowsApps" begins with the fixed prefix "\Windows".
  EXPECT_EQ(DevicePathResolver::TryToDosPath(L"\\WindowsApps\\app.exe"),
            L"\\\\?\\GLOBALROOT\\WindowsApps\\app.exe");
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("300 ")) << lines[0];
  EXPECT_NE(lines[0].find("Unable to get Dos Device Name for '\\Windows'"), std::string::npos)
      << lines[0];
}

TEST_F(SensorApiTest, ProcessMemorySendsTheRegionQueryAndReadCommandsAsTheDriverReadsThem) {
  auto memory = Api().ProcessMemory();
  ASSERT_TRUE(memory);
  std::vector<std::uint8_t> record(48, 0);
  Put64(record, 0, 0x7000);
  Put64(record, 8, 0x6000);
  Put32(record, 16, 0x80);
  Put64(record, 24, 0x3000);
  Put32(record, 32, 0x1000);
  Put32(record, 36, 0x20);
  Put32(record, 40, 0x1000000);
  driver_->Script(4, 0, record);
  system_audit::ioc::memory_region_info region;
  DWORD error = 0;
  ASSERT_TRUE(memory->query_region(0x1234, 0x7010, &region, &error));
  EXPECT_EQ(region.base_address, 0x7000u);
  EXPECT_EQ(region.allocation_base, 0x6000u);
  EXPECT_EQ(region.allocation_protection, 0x80u);
  EXPECT_EQ(region.region_size, 0x3000u);
  EXPECT_EQ(region.state, 0x1000u);
  EXPECT_EQ(region.protection, 0x20u);
  EXPECT_EQ(region.type, 0x1000000u);
  // pid and address as 64-bit words, the class, a zero word.
  EXPECT_EQ(LastPayload(4), (std::vector<std::uint8_t>{0x34, 0x12, 0, 0, 0, 0, 0, 0,  //
                                                       0x10, 0x70, 0, 0, 0, 0, 0, 0,  //
                                                       0, 0, 0, 0, 0, 0, 0, 0}));
  const std::u16string name = u"\\Device\\HarddiskVolume1\\a.dll";
  std::vector<std::uint8_t> text((name.size() + 1) * 2, 0);
  std::memcpy(text.data(), name.data(), name.size() * 2);
  driver_->Script(4, 0, text);
  wchar_t buffer[64];
  EXPECT_EQ(memory->mapped_file_name(0x1234, 0x7010, buffer, 64, &error), name.size());
  EXPECT_EQ(std::wstring(buffer), L"\\Device\\HarddiskVolume1\\a.dll");
  EXPECT_EQ(LastPayload(4)[16], 2u);
  EXPECT_EQ(memory->mapped_file_name(0x1234, 0x7010, buffer, 8, &error), 0u);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

  driver_->Script(5, 0, {1, 2, 3, 4});
  std::uint8_t bytes[4] = {};
  EXPECT_EQ(memory->read(0x1234, 0x7000, bytes, 4), 4u);
  EXPECT_EQ(bytes[3], 4u);
  EXPECT_EQ(LastPayload(5), (std::vector<std::uint8_t>{0x34, 0x12, 0, 0, 0, 0, 0, 0,  //
                                                       0x00, 0x70, 0, 0, 0, 0, 0, 0,  //
                                                       4, 0, 0, 0, 0, 0, 0, 0}));
  driver_->Script(4, static_cast<NTSTATUS>(0xC000000Bu), {});  // STATUS_INVALID_CID
  EXPECT_NE(memory->open(0x1234), 0u);
  EXPECT_EQ(memory->open(0), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
