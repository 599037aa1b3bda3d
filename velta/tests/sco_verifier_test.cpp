#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "component/ozu_utils/factory.h"
#include "component/ozu_utils/services.h"
#include "component/sco/interfaces.h"
#include "component/tests/recording_tracer.h"
#include "component/tests/test_locator.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/pe/version_info.h"
#include "velta/sco_verifier.h"

namespace VELTA::BL {
namespace {

using ozu::iid_t;
using ozu::objptr;
using ozu::result_t;
using ozu_utils::IServiceHolder;

using ozu::testing::TestLocator;

class ScoVerifierTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    data_ = drive_c() / "ProgramData" / "Velta" / "Data";
    bases_ = drive_c() / "ProgramData" / "Velta" / "Bases" / "Current";
    std::filesystem::create_directories(data_);
    std::filesystem::create_directories(bases_);
    for (const auto& dir : {data_, bases_}) ::chmod(dir.c_str(), 0755);
    Place("sys_critical_obj.dll", data_ / "sys_critical_obj.dll");
    std::filesystem::copy_file(SCO_LIST_FILE, bases_ / "sco_critical.lst");
  }
  void TearDown() override {
    for (auto& locator : locators_) locator->Shutdown();
    locators_.clear();
    HostRootTest::TearDown();
  }

  void Place(const std::string& module, const std::filesystem::path& to) {
    std::filesystem::copy_file(std::filesystem::path(SCO_MODULE_DIR) / module, to,
                               std::filesystem::copy_options::overwrite_existing);
    ::chmod(to.c_str(), 0644);
  }

  ScoVerifierEnvironment Environment() {
    ScoVerifierEnvironment environment;
    environment.create_locator = [this] {
      locators_.push_back(objptr<TestLocator>::Attach(new TestLocator));
      // Objects made over the locator keep its tracer.
      locators_.back()->tracer = objptr<ozu::ITracer>::Attach(new ozu::testing::RecordingTracer);
      return objptr<ozu::IServiceLocator>(locators_.back().get());
    };
    environment.data_folder = L"C:\\ProgramData\\Velta\\Data\\";
    environment.bases_folder = L"C:\\ProgramData\\Velta\\Bases\\Current\\";
    environment.system_root = L"C:\\Windows";
    environment.packed_io_module = L"packed_io";
    return environment;
  }

  static std::string DataVersion() {
    const std::wstring path = L"C:\\ProgramData\\Velta\\Data\\sys_critical_obj.dll";
    DWORD handle = 0;
    const DWORD size = platform::pe::GetFileVersionInfoSizeW(path, &handle);
    std::vector<std::uint8_t> block(size);
    const void* value = nullptr;
    UINT len = 0;
    if (!size || !platform::pe::GetFileVersionInfoW(path, 0, size, block.data()) ||
        !platform::pe::VerQueryValueW(block.data(), L"\\", &value, &len))
      return "none";
    platform::pe::VS_FIXEDFILEINFO fixed;
    std::memcpy(&fixed, value, sizeof fixed);
    return std::to_string(fixed.dwFileVersionMS >> 16) + "." +
           std::to_string(fixed.dwFileVersionMS & 0xFFFF) + "." +
           std::to_string(fixed.dwFileVersionLS >> 16) + "." +
           std::to_string(fixed.dwFileVersionLS & 0xFFFF);
  }

  std::filesystem::path data_, bases_;
  std::vector<objptr<TestLocator>> locators_;
};

const ScoFile kLsassFile{L"C:\\Windows\\System32\\lsass.exe", {}};
const ScoFile kUserFile{L"C:\\Users\\anna\\Downloads\\tool.exe", {}};

TEST_F(ScoVerifierTest, CoreImagesAreCriticalAndUserFilesAreNot) {
  SystemCriticalObjectsVerifier verifier(Environment());
  ASSERT_TRUE(verifier.HasComponent());
  const struct {
    const char* what;
    int result;
    std::function<int()> check;
  } cases[] = {
      {"lsass file", kScoCritical, [&] { return verifier.CheckFile(4, kLsassFile); }},
      {"lsass file, other case", kScoCritical,
       [&] {
         return verifier.CheckFile(4, {L"c:\\WINDOWS\\system32\\LSASS.EXE", {}});
       }},
      {"lsass process", kScoCritical,
       [&] {
         return verifier.CheckProcess(4, {612, true, kLsassFile.path});
       }},
      {"user file", kScoNotCritical, [&] { return verifier.CheckFile(4, kUserFile); }},
      {"lsass name elsewhere", kScoNotCritical,
       [&] {
         return verifier.CheckFile(4, {L"C:\\Temp\\lsass.exe", {}});
       }},
      {"below System32", kScoNotCritical,
       [&] {
         return verifier.CheckFile(4, {L"C:\\Windows\\System32\\x\\lsass.exe", {}});
       }},
      {"process without path", kScoNotCritical,
       [&] {
         return verifier.CheckProcess(4, {612, false, {}});
       }},
      {"process without flag 4", kScoNotCritical,
       [&] {
         return verifier.CheckProcess(3, {612, true, kLsassFile.path});
       }},
      {"file without flag 4", kScoNotCritical, [&] { return verifier.CheckFile(1, kLsassFile); }},
  };
  for (const auto& c : cases) EXPECT_EQ(c.check(), c.result) << c.what;
}

TEST_F(ScoVerifierTest, AKnownCloudReputationEndsTheFileCheck) {
  auto environment = Environment();
  int asked = 0;
  int reputation = 0;
  environment.file_reputation = [&](const ScoFile&) {
    ++asked;
    return reputation;
  };
  SystemCriticalObjectsVerifier verifier(environment);
  EXPECT_EQ(verifier.CheckFile(5, kLsassFile), kScoNotCritical);
  reputation = 2;  // not known: the component decides
  EXPECT_EQ(verifier.CheckFile(5, kLsassFile), kScoCritical);
  EXPECT_EQ(verifier.CheckFile(4, kLsassFile), kScoCritical);
  EXPECT_EQ(asked, 2);
}

// The component's files are streams whose descriptor names the file and
// keeps nothing else.
TEST_F(ScoVerifierTest, AComponentFileStreamDescribesItsFileByName) {
  SystemCriticalObjectsVerifier verifier(Environment());
  ASSERT_TRUE(verifier.HasComponent());
  objptr<sco::IFileFactory> files;
  ASSERT_EQ(locators_.back()->GetService(sco::IFileFactory::kIid, sco::kFileFactoryService,
                                         reinterpret_cast<void**>(files.Receive())),
            result_t{0});
  const std::wstring path = L"C:\\ProgramData\\Velta\\Bases\\Current\\sco_critical.lst";
  objptr<ozu::IIO> stream;
  ASSERT_EQ(files->CreateFile(path, ozu::io::kRead | ozu::io::kShareRead, ozu::io::kOpenExisting, 0,
                              stream.Receive()),
            result_t{0});
  auto descriptor = stream.Query<ozu::IFileDescriptor>();
  ASSERT_TRUE(descriptor);
  const wchar_t* name = nullptr;
  ASSERT_EQ(descriptor->GetFileName(&name), result_t{0});
  EXPECT_EQ(std::wstring(name), path);
  EXPECT_EQ(descriptor->GetFileName(nullptr), ozu::result::kInvalidArgument);
  std::uint64_t value = 0;
  std::uint32_t attributes = 0;
  const result_t unsupported[] = {
      descriptor->GetAttributes(&attributes), descriptor->GetCreationTime(&value),
      descriptor->GetLastAccessTime(&value),  descriptor->GetLastWriteTime(&value),
      descriptor->GetFileSize(&value),        descriptor->SetAttributes(0),
      descriptor->SetCreationTime(0),         descriptor->SetLastAccessTime(0),
      descriptor->SetLastWriteTime(0)};
  for (result_t code : unsupported) EXPECT_EQ(code, ozu::result::kNotImplemented);
  // The descriptor is the stream itself: reading goes on through either.
  EXPECT_EQ(descriptor.Query<ozu::IIO>().get(), stream.get());
  std::uint64_t size = 0;
  ASSERT_EQ(stream->GetSize(&size), result_t{0});
  EXPECT_EQ(size, std::filesystem::file_size(SCO_LIST_FILE));
}

TEST_F(ScoVerifierTest, WithoutAnEnvironmentEveryLocalCheckAnswersOne) {
  auto environment = Environment();
  environment.create_locator = nullptr;
  SystemCriticalObjectsVerifier verifier(environment);
  EXPECT_FALSE(verifier.HasComponent());
  EXPECT_EQ(verifier.CheckFile(4, kLsassFile), kScoNotCritical);
  EXPECT_EQ(verifier.CheckProcess(4, {612, true, kLsassFile.path}), kScoNotCritical);
  verifier.ResetLocator();  // still nothing to build, and no throw
  EXPECT_FALSE(verifier.HasComponent());
}

TEST_F(ScoVerifierTest, AnUntrustedComponentFileIsNeverLoaded) {
  const auto module = data_ / "sys_critical_obj.dll";
  const struct {
    const char* what;
    std::function<void()> spoil;
  } cases[] = {
      {"world-writable file", [&] { ::chmod(module.c_str(), 0666); }},
      {"group-writable folder", [&] { ::chmod(data_.c_str(), 0775); }},
      {"symbolic link",
       [&] {
         std::filesystem::rename(module, data_ / "real.dll");
         std::filesystem::create_symlink(data_ / "real.dll", module);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.spoil();
    std::string why;
    EXPECT_FALSE(
        IsComponentFileTrusted(L"C:\\ProgramData\\Velta\\Data\\sys_critical_obj.dll", &why));
    SystemCriticalObjectsVerifier verifier(Environment());
    EXPECT_FALSE(verifier.HasComponent());
    EXPECT_EQ(verifier.CheckFile(4, kLsassFile), kScoNotCritical);
    // Restore for the next case.
    std::filesystem::remove(module);
    if (std::filesystem::exists(data_ / "real.dll")) std::filesystem::remove(data_ / "real.dll");
    ::chmod(data_.c_str(), 0755);
    Place("sys_critical_obj.dll", module);
  }
}

// The packed I/O module is loaded only when it is as private as the component.
TEST_F(ScoVerifierTest, AnUntrustedPackedIoModuleIsNeverLoaded) {
  auto environment = Environment();
  environment.packed_io_module = L"C:\\ProgramData\\Velta\\Data\\packed_io";
  Place("packed_io.dll", data_ / "packed_io.dll");
  {
    SystemCriticalObjectsVerifier verifier(environment);
    EXPECT_TRUE(verifier.HasComponent());
  }
  ::chmod((data_ / "packed_io.dll").c_str(), 0666);
  SystemCriticalObjectsVerifier verifier(environment);
  EXPECT_FALSE(verifier.HasComponent());
  EXPECT_EQ(verifier.CheckFile(4, kLsassFile), kScoNotCritical);
}

TEST_F(ScoVerifierTest, VersionsAreComparedAsOneTuple) {
  const struct {
    const char* module;
    bool accepted;
  } cases[] = {
      {"sys_critical_obj.dll", true},           // 2.4.1.0
      {"sys_critical_obj_2_4_0_7.dll", false},  // build part below 1
      {"sys_critical_obj_3_0_1_0.dll", true},   // newer, though minor 0 < 4
      {"packed_io.dll", false},                 // 1.0.0.0
  };
  for (const auto& c : cases) {
    Place(c.module, drive_c() / "candidate.dll");
    EXPECT_EQ(ValidateScoVersionBeforeCopy(L"C:\\candidate.dll"), c.accepted) << c.module;
  }
  std::ofstream(drive_c() / "plain.dll") << "no version here";
  EXPECT_FALSE(ValidateScoVersionBeforeCopy(L"C:\\plain.dll"));
}

TEST_F(ScoVerifierTest, ABasesChangeReloadsOnlyAnAcceptableComponent) {
  SystemCriticalObjectsVerifier verifier(Environment());
  ASSERT_TRUE(verifier.HasComponent());
  const ScoFile tool{L"C:\\Windows\\System32\\velta_tool.exe", {}};
  EXPECT_EQ(verifier.CheckFile(4, tool), kScoNotCritical);
  // New bases: the list gains an image, the component comes in three forms.
  std::ofstream(bases_ / "sco_critical.lst", std::ios::app) << "velta_tool.exe\n";
  const struct {
    const char* module;
    mode_t mode;
    const char* data_version;
  } cases[] = {
      {"sys_critical_obj_2_4_0_7.dll", 0644, "2.4.1.0"},  // kept: too old
      {"sys_critical_obj_3_0_1_0.dll", 0666, "2.4.1.0"},  // refused: world-writable
      {"sys_critical_obj_3_0_1_0.dll", 0644, "3.0.1.0"},  // copied
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.module);
    Place(c.module, bases_ / "sys_critical_obj.dll");
    ::chmod((bases_ / "sys_critical_obj.dll").c_str(), c.mode);
    const int shutdowns_before = locators_.back()->shutdowns;
    verifier.ResetLocator();
    EXPECT_EQ(locators_[locators_.size() - 2]->shutdowns, shutdowns_before + 1);
    EXPECT_EQ(DataVersion(), c.data_version);
    // Whichever component is in use, it was reloaded with the new list.
    ASSERT_TRUE(verifier.HasComponent());
    EXPECT_EQ(verifier.CheckFile(4, tool), kScoCritical);
    EXPECT_EQ(verifier.CheckFile(4, kLsassFile), kScoCritical);
  }
}

TEST_F(ScoVerifierTest, ChecksWaitForAReloadAndNeverFail) {
  SystemCriticalObjectsVerifier verifier(Environment());
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::thread checker([&] {
    while (!stop) {
      if (verifier.CheckFile(4, kLsassFile) != kScoCritical) ++wrong;
      if (verifier.CheckProcess(4, {1, true, kUserFile.path}) != kScoNotCritical) ++wrong;
    }
  });
  for (int i = 0; i < 5; ++i) verifier.ResetLocator();
  stop = true;
  checker.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace VELTA::BL
