// The outputs of the process information, process list and protection list
// commands compared whole with golden files written from the layout tables
// (tests/data/process/make_golden.py, same inputs as below). Bytes the
// commands leave alone keep the 0xCC the caller put there.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/time.h"
#include "platform/kernel/token.h"
#include "tavsen/process/process_commands.h"
#include "tavsen/tests/process_fixture.h"

namespace tavsen {
namespace {

namespace k = platform::kernel;
namespace test = platform::kernel::test;

std::vector<UCHAR> Golden(const std::string& name) {
  std::ifstream in(std::string(TAVSEN_TEST_DATA) + "/process/" + name + ".bin", std::ios::binary);
  return std::vector<UCHAR>(std::istreambuf_iterator<char>(in), {});
}

using testing::Payload;

// The inputs of the golden files.
constexpr ULONG64 kT = 0x01DB123400000000ull;
constexpr ULONG64 kCreateA = kT + 0x3000000, kCreateB = kT + 0x1000000, kCreateC = kT + 0x2000000;
constexpr ULONG64 kUniqueA = 0x800000000000A1A1ull, kUniqueB = 0x800000000000B2B2ull,
                  kUniqueC = 0x800000000000C3C3ull;
const std::u16string kVolume = u"\\Device\\HarddiskVolume1\\";

class ProcessGoldenTest : public testing::ProcessTableTest {
 protected:
  void SetUp() override {
    ProcessTableTest::SetUp();
    clock_ = std::make_shared<platform::ManualClock>(kT);
    platform::SetClock(clock_);
  }

  // Starts a process at the create time and enters it with `record` filled
  // by `fill` (ids, names and hashes are set here).
  template <class Fill>
  ULONG Enter(ULONG parentId, const std::u16string& name, ULONG64 createTime, ULONG64 uniqueId,
              UCHAR shaFirst, Fill fill) {
    clock_->Set(createTime);
    test::ProcessStart start;
    start.parentId = parentId;
    start.imagePath = kVolume + name;
    start.commandLine = name + u" --run";
    auto outcome = test::StartProcess(start);
    EXPECT_EQ(outcome.status, STATUS_SUCCESS);
    strings_.push_back(start.imagePath);
    const std::u16string& image = strings_.back();
    strings_.push_back(start.commandLine);
    const std::u16string& command = strings_.back();
    TavsenProcessStartRecord record;
    record.Process = outcome.process;
    record.ProcessId = outcome.processId;
    record.ProcessCreateTime = static_cast<LONGLONG>(createTime);
    record.ParentProcessId = parentId;
    record.CreatingProcessId = parentId;
    record.ProcessUniqueId = uniqueId;
    record.ImageName = Counted(image);
    record.CommandLine = Counted(command);
    record.HasSha256 = true;
    for (int i = 0; i < 32; ++i) record.Sha256[i] = static_cast<UCHAR>(shaFirst + i);
    for (int i = 0; i < 16; ++i) record.Md5[i] = static_cast<UCHAR>(shaFirst + 0x80 + i);
    record.Md5Length = 16;
    fill(record);
    TavsenProcessEntry* entry = nullptr;
    EXPECT_EQ(TavsenInsertProcessEntry(&record, &entry), STATUS_SUCCESS);
    TavsenFreeStartRecordBuffers(&record);
    if (entry) TavsenReleaseProcessEntry(entry, 1);
    return outcome.processId;
  }

  static UNICODE_STRING Counted(const std::u16string& text) {
    return {static_cast<USHORT>(text.size() * 2), static_cast<USHORT>(text.size() * 2),
            const_cast<char16_t*>(text.data())};
  }
  template <class T>
  static T* PoolCopy(const void* data, size_t size, ULONG tag) {
    auto* copy = static_cast<T*>(TavsenAllocateTagged(size, k::PagedPool, tag));
    std::memcpy(copy, data, size);
    return copy;
  }

  // a.exe (by System) -> b.exe -> c.exe with every field of its record set;
  // created in the order b, c, a, so the list's order is not the ids'.
  void EnterThree() {
    idA_ = Enter(4, u"a.exe", kCreateA, kUniqueA, 0x40, [](TavsenProcessStartRecord&) {});
    idB_ = Enter(idA_, u"b.exe", kCreateB, kUniqueB, 0x60, [](TavsenProcessStartRecord&) {});
    idC_ = Enter(idB_, u"c.exe", kCreateC, kUniqueC, 0x20, [this](TavsenProcessStartRecord& r) {
      r.CreatingProcessId = idA_;
      testing::FillDistinctFields(r);
      // Two privileges: SeChangeNotifyPrivilege enabled, SeIncreaseQuotaPrivilege.
      const ULONG privileges[] = {2, 23, 0, 3, 5, 0, 0};
      r.TokenPrivileges = PoolCopy<void>(privileges, sizeof privileges, kTagTokenData);
      r.TokenPrivilegesLength = sizeof privileges;
      // TOKEN_USER with its SID (S-1-5-21-1-2-3-1001) right behind it.
      const UCHAR sid[] = {1, 5, 0, 0, 0, 0, 0, 5, 21, 0, 0,    0, 1, 0,
                           0, 0, 2, 0, 0, 0, 3, 0, 0,  0, 0xE9, 3, 0, 0};
      auto* user = static_cast<UCHAR*>(
          TavsenAllocateTagged(sizeof(k::TOKEN_USER) + sizeof sid, k::PagedPool, kTagTokenData));
      std::memcpy(user + sizeof(k::TOKEN_USER), sid, sizeof sid);
      auto* header = reinterpret_cast<k::TOKEN_USER*>(user);
      header->User.Sid = user + sizeof(k::TOKEN_USER);
      header->User.Attributes = 0;
      r.TokenUser = user;
      strings_.push_back(u"C:\\work\\");
      r.CurrentDirectory = Counted(strings_.back());
      strings_.push_back(u"C:\\Windows;C:\\bin");
      UNICODE_STRING path = Counted(strings_.back());
      EXPECT_EQ(TavsenDuplicateString(&path, k::PagedPool, kTagPathValue, &r.PathValue),
                STATUS_SUCCESS);
      const char16_t* versions[] = {u"Lumetrica", u"Cee", u"1.2.3.4", u"c.exe", u"Cee", u"1.2"};
      for (int i = 0; i < 6; ++i) {
        const size_t bytes = std::char_traits<char16_t>::length(versions[i]) * 2;
        r.VersionStrings[i] = {static_cast<USHORT>(bytes), static_cast<USHORT>(bytes),
                               PoolCopy<WCHAR>(versions[i], bytes, kTagVersionStrings)};
      }
    });
    // The golden files hold the ids a fresh machine hands out.
    ASSERT_EQ(idA_, 12u);
    ASSERT_EQ(idB_, 20u);
    ASSERT_EQ(idC_, 28u);
    ASSERT_EQ(TavsenCmdSetProcessFlags(Payload(ULONG64{idC_}, ULONG64{0x10007}).data(), 16, nullptr,
                                       0, nullptr),
              STATUS_SUCCESS);
  }

  using Handler = NTSTATUS (*)(const void*, ULONG, void*, ULONG, ULONG*);
  // Runs the command into an output of `size` bytes of 0xCC.
  std::vector<UCHAR> Output(Handler handler, const std::vector<UCHAR>& in, size_t size,
                            NTSTATUS expected = STATUS_SUCCESS) {
    std::vector<UCHAR> out(size, 0xCC);
    ULONG returned = 0;
    EXPECT_EQ(handler(in.empty() ? nullptr : in.data(), static_cast<ULONG>(in.size()), out.data(),
                      static_cast<ULONG>(out.size()), &returned),
              expected);
    EXPECT_EQ(returned, size);
    return out;
  }

  std::shared_ptr<platform::ManualClock> clock_;
  std::deque<std::u16string> strings_;
  ULONG idA_ = 0, idB_ = 0, idC_ = 0;
};

TEST_F(ProcessGoldenTest, InformationClassesMatchTheirGoldenFiles) {
  EnterThree();
  const struct {
    ULONG processId;
    ULONG infoClass;
    const char* golden;
  } cases[] = {{idC_, 0, "class0"}, {idC_, 1, "class1"}, {idC_, 2, "class2"},
               {idC_, 3, "class3"}, {idC_, 4, "class4"}, {idC_, 5, "class5"},
               {idC_, 6, "class6"}, {idC_, 7, "class7"}, {idB_, 8, "class8"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.golden);
    const auto golden = Golden(c.golden);
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(Output(TavsenCmdQueryProcessInformation, Payload(c.processId, 0u, c.infoClass),
                     golden.size()),
              golden);
  }
}

TEST_F(ProcessGoldenTest, ProcessListMatchesItsGoldenFile) {
  EnterThree();
  EXPECT_EQ(Output(TavsenCmdQueryProcessList, {}, 80), Golden("process_list"));
}

TEST_F(ProcessGoldenTest, ProtectionListsMatchTheirGoldenFiles) {
  EXPECT_EQ(Output(TavsenCmdEnumerateProtectedProcesses, {}, 20), Golden("protection_empty"));
  EnterThree();
  ASSERT_EQ(
      TavsenCmdProtectProcess(Payload(idA_, 0x1FFFu, 0x0FFFu).data(), 12, nullptr, 0, nullptr),
      STATUS_SUCCESS);
  ASSERT_EQ(
      TavsenCmdProtectProcess(Payload(idC_, 0x0401u, 0x0002u).data(), 12, nullptr, 0, nullptr),
      STATUS_SUCCESS);
  ASSERT_EQ(TavsenCmdUpdateProcessProtection(Payload(idC_, 1u, 0u).data(), 12, nullptr, 0, nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(Output(TavsenCmdEnumerateProtectedProcesses, {}, 36), Golden("protection_list"));
}

}  // namespace
}  // namespace tavsen
