// The process event handler fed with sensor payloads laid out as the sensor's
// manifest declares them (and the driver's golden event 1000), decoded by TDH,
// with a real process cache and a recording broker proxy.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <filesystem>
#include <fstream>

#include "platform/base/os_identity.h"
#include "platform/base/time.h"
#include "platform/fs/file.h"
#include "platform/fs/operations.h"
#include "platform/fs/path.h"
#include "tool/etw/event.h"
#include "tool/etw/extractor.h"
#include "tool/etw/tdhxp.h"
#include "tool/etw/tests/binary_manifest_builder.h"
#include "tool/system/wow64.h"
#include "tool/system_audit/convertor.h"
#include "tool/system_audit/image_info_provider.h"
#include "tool/trustee_provider/hash_provider.h"
#include "velta/handlers/handler_support.h"
#include "velta/handlers/tests/logged_sensor_test.h"

namespace VELTA::BL::testing {
namespace {

namespace msg = VELTA::Messages;
namespace fs = platform::fs;
using interpreter::services::categorization::CategorizeResult;

std::string Hex(const std::vector<std::uint8_t>& bytes) {
  return platform::WideToUtf8(system_audit::convertor::to_hex_wstring(bytes));
}

// A missing fixture gives an empty vector and no error here; the tests notice it by what they do
// with the bytes.
std::vector<std::uint8_t> ReadFixture(const char* name) {
  std::ifstream in(std::filesystem::path(PE_FIXTURES) / name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// What md5sum prints for a host file.
std::string Md5sum(const std::filesystem::path& path) {
  std::string out;
  // The quotes keep a path with spaces in one piece. If the tool cannot be started the result is
  // an empty string, which then fails the comparison in the test.
  if (FILE* pipe = ::popen(("md5sum '" + path.string() + "'").c_str(), "r")) {
    char buffer[128];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
  }
  // The tool prints 32 hex digits, then the file name; only the digits are kept.
  return out.substr(0, 32);
}

// The offset of the version block (its length field) inside an image.
std::size_t VersionBlockOffset(const std::vector<std::uint8_t>& image) {
  // The key is stored in the image as UTF-16. Its 15 characters take 30 bytes, so the search
  // leaves out the terminating zero of the literal.
  const char16_t key[] = u"VS_VERSION_INFO";
  const auto* first = reinterpret_cast<const std::uint8_t*>(key);
  const auto it = std::search(image.begin(), image.end(), first, first + 30);
  EXPECT_NE(it, image.end());
  // Three 16-bit fields (length, value length, type) stand before the key, hence 6 bytes back to
  // the start of the block.
  return static_cast<std::size_t>(it - image.begin()) - 6;
}

// Whether the host's file system grants read leases, the oplocks of the
// platform; where it does not, an oplock request pends without one.
bool HostGrantsLeases(const std::filesystem::path& folder) {
  const auto probe = folder / "lease-probe";
  // The stream is a temporary and closes at the end of this statement. That matters, because a
  // read lease is refused while the file is open for writing.
  std::ofstream(probe) << "x";
  // A read lease needs a descriptor opened read-only. Closing it below gives the lease back.
  const int fd = ::open(probe.c_str(), O_RDONLY);
  const bool granted = fd >= 0 && ::fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
  if (fd >= 0) ::close(fd);
  std::filesystem::remove(probe);
  return granted;
}

// Event 1000 of the sensor provider in the compiled manifest form that
// systems before major version 6 decode events from: the template's
// properties in order, each string after its UInt16 length, and the packed
// record as one structure of its 344 bytes.
std::vector<std::uint8_t> SensorBinaryManifest() {
  etw::testing::BinEvent event;
  event.id = 1000;
  event.version = 2;
  auto& records = event.records;
  // Adds a length property and the string that uses it. The string refers to its length by index,
  // so the index is taken before the first push: ProcessNameLength gets index 0 and ProcessName
  // refers to 0, CommandLineLength gets 2 and CommandLine refers to 2.
  auto counted = [&](const std::u16string& name) {
    const auto length = static_cast<std::uint16_t>(records.size());
    records.push_back({0, TDH_INTYPE_UINT16, 0, 0, 0, 0, name + u"Length"});
    records.push_back({0x4, TDH_INTYPE_UNICODESTRING, 0, 0, 0, length, name});
  };
  for (const char16_t* name : {u"ProcessName", u"CommandLine", u"CurrentDirectory"}) counted(name);
  records.push_back({0, TDH_INTYPE_SID, 0, 0, 0, 0, u"UserSid"});
  // Same scheme for a binary value: three string pairs take indices 0 to 5 and the SID takes 6, so
  // the length is property 7 and TokenPrivileges refers to 7.
  const auto privileges = static_cast<std::uint16_t>(records.size());
  records.push_back({0, TDH_INTYPE_UINT32, 0, 0, 0, 0, u"TokenPrivilegesLength"});
  records.push_back({0x4, TDH_INTYPE_BINARY, 0, 0, 0, privileges, u"TokenPrivileges"});
  for (const char16_t* name :
       {u"CompanyName", u"FileDescription", u"FileVersionString", u"OriginalFileName",
        u"ProductName", u"ProductVersionString", u"ParentProcessName", u"ParentCommandLine",
        u"GrandparentProcessName", u"GrandparentCommandLine"})
    counted(name);
  // The structure's member is pushed right after PackedData itself, so its index is the present
  // size plus one: 29 properties so far, PackedData becomes 29 and the member 30.
  const auto member = static_cast<std::uint8_t>(records.size() + 1);
  records.push_back({0x1, member, 0, 1, 1, 0, u"PackedData"});
  // Taken between the two pushes on purpose. The count of 30 includes PackedData but not its
  // member, which is reachable only through the structure; counted later, it would be read as a
  // property of its own.
  event.top_level = static_cast<std::uint32_t>(records.size());
  records.push_back({0x2, TDH_INTYPE_BINARY, 0, 0, 0,
                     static_cast<std::uint16_t>(sizeof(Kernel::CreateProcessPackedData)),
                     u"Packed"});
  etw::testing::BinProvider provider;
  provider.guid = kSensorProvider;
  provider.channel = u"Lumetrica-Security-Sensor";
  provider.events.push_back(event);
  return etw::testing::BinaryManifest().Build({provider});
}

// The first call only asks for the size, which includes the terminating zero; the last resize
// drops that zero, so the result compares equal to plain literals.
std::wstring Expanded(const wchar_t* text) {
  const DWORD size = winapi::expand_environment_strings(text, nullptr, 0);
  std::wstring out(size, L'\0');
  winapi::expand_environment_strings(text, out.data(), size);
  out.resize(size - 1);
  return out;
}

class CreateProcessHandlerTest : public LoggedSensorTest {
 protected:
  void SetUp() override {
    LoggedSensorTest::SetUp();
    // The default handler finds no category and no scripts. Tests that need either call
    // MakeHandler again, which replaces this one.
    MakeHandler(CategorizeResult{}, {});
  }
  void TearDown() override {
    // The handler works on context_ and the host root, so it goes before the base class takes the
    // host down.
    handler_.reset();
    LoggedSensorTest::TearDown();
  }
  // categorizer_ is a plain pointer into an object the handler owns, kept so that a test can look
  // at the last request. A test that assigns handler_ itself leaves it dangling and must not read
  // it afterwards.
  void MakeHandler(CategorizeResult category, std::vector<std::wstring> scripts) {
    auto categorizer = std::make_unique<FixedCategorizer>(category);
    categorizer_ = categorizer.get();
    handler_ = std::make_shared<CreateProcessHandler>(
        context_, std::move(categorizer), std::make_unique<FixedRecognizer>(std::move(scripts)));
  }
  // The time goes into the event header. The default T + 0x100 differs from the times inside the
  // payloads, so a test can tell which of the two a message took its time stamp from.
  void Deliver(std::uint16_t id, std::vector<std::uint8_t> payload,
               std::uint64_t time = T + 0x100) {
    SensorEvent event(id, std::move(payload), time);
    handler_->OnEvent(event.record);
  }
  void Create(const CreateInput& input) { Deliver(1000, input.Build()); }
  // A cached process of our own.
  std::shared_ptr<system_audit::runtime_process_info> Cached(
      std::uint32_t pid, std::uint64_t upid, std::uint32_t parent_pid, const std::wstring& path,
      const std::wstring& command_line = L"") {
    // The process gets zeroed hashes, the Local System SID and start time T; what the tests vary
    // is the ids, the parent, the path and the command line. Adding it to the cache is what makes
    // the handler treat it as known.
    auto p = std::make_shared<system_audit::runtime_process_info>(
        pid, upid, path, L"S-1-5-18", Filled(0, 16), Filled(0, 32), command_line, T, 0,
        std::vector<std::uint8_t>{}, 0, 1, 0, 2, 0, parent_pid, 0, L"", L"",
        std::vector<std::uint8_t>{}, 0, 0, L"", L"", std::vector<std::uint8_t>{}, L"");
    context_.cache.add(p);
    return p;
  }
  std::size_t Sent() const { return context_.broker.Count(); }
  // A file of the simulated machine, by its Windows path.
  void PutBytes(const std::wstring& path, const std::vector<std::uint8_t>& bytes) {
    // Writes straight to the host's file system. A test that needs a change journal record for the
    // file uses fs::WriteFileBytes instead.
    const auto host = fs::ToHostPath(path);
    std::filesystem::create_directories(host.parent_path());
    std::ofstream(host, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
  void PutFile(const std::wstring& path, const std::string& text) {
    PutBytes(path, std::vector<std::uint8_t>(text.begin(), text.end()));
  }
  // The qualified name is needed: an unqualified call would find this member and not the function
  // of the same name above.
  bool HostGrantsLeases() const { return testing::HostGrantsLeases(host_root()); }
  // The Windows release the host plays. Before major version 6 events are
  // decoded from the compiled manifest, as the kernel logger loads it there.
  void UseOsVersion(DWORD major, DWORD minor, DWORD build) {
    // Starts from a full Windows 10 identity and replaces only the version numbers, so the other
    // fields stay valid.
    platform::OsIdentity identity = platform::Windows10Identity(build);
    identity.major_version = major;
    identity.minor_version = minor;
    platform::SetOsIdentity(identity);
    // Drops what an earlier case loaded, so that one test can go through several versions, with
    // and without the binary manifest.
    TdhXP::loader::reset_instance();
    if (major >= 6) return;
    const auto path = host_root() / "tavsendataevents.xml.bin";
    const auto bytes = SensorBinaryManifest();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    TdhXP::loader::instance().load_binary_manifest(path.wstring());
  }

  FakeContext context_;
  FixedCategorizer* categorizer_ = nullptr;
  std::shared_ptr<CreateProcessHandler> handler_;
};

// An absent file gives an empty vector, which the size check in the golden event's test turns into
// a failure.
std::vector<std::uint8_t> ReadGolden(const std::string& name) {
  std::ifstream in(std::string(SENSOR_GOLDEN_DIR) + "/" + name, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// ---- event 1000 --------------------------------------------------------------------------------

TEST_F(CreateProcessHandlerTest, TheDriversGoldenEvent1000ReadsThroughThePackedRecord) {
  auto golden = ReadGolden("event1000.bin");
  // The packed record alone takes 344 bytes; the strings, the SID and the privileges come on top
  // of it.
  ASSERT_GT(golden.size(), 344u);
  Deliver(1000, golden);

  const auto creations = context_.broker.Of<msg::ProcessCreation>();
  ASSERT_EQ(creations.size(), 2u);
  // The uncached parent comes first, synthesized from the child's data.
  const auto& parent = *creations[0]->process();
  EXPECT_EQ(parent.pid(), 500u);
  EXPECT_EQ(parent.unique_pid(), 0x2222u);
  EXPECT_EQ(parent.image_path(), L"\\Device\\HarddiskVolume1\\parent.exe");
  EXPECT_EQ(parent.command_line(), L"parent");
  EXPECT_EQ(parent.process_flags(), 0x400000u);
  EXPECT_TRUE(parent.is_terminated());
  EXPECT_EQ(parent.dynamic_flags() & 0x1, 0x1u);
  EXPECT_EQ(parent.parent_pid(), 4u);
  EXPECT_EQ(parent.parent_unique_pid(), 0x3333u);
  // The grandparent is known only by its ids, 4 and 0x3333, and is not synthesized in turn, so the
  // chain ends here.
  EXPECT_EQ(creations[0]->parent(), nullptr);

  const auto& child = creations[1];
  const auto& p = *child->process();
  // Flag 0x2: names taken as they are.
  EXPECT_EQ(p.image_path(), L"\\Device\\HarddiskVolume1\\app.exe");
  EXPECT_EQ(p.command_line(), L"app.exe /x");
  EXPECT_EQ(p.pid(), 1000u);
  EXPECT_EQ(p.unique_pid(), 0x1111u);
  EXPECT_EQ(p.user_sid(), L"S-1-5-21-1-2-3-1001");
  EXPECT_EQ(p.image_hash_md5(), Filled(0x10, 16));
  EXPECT_EQ(p.image_hash_sha256(), Filled(0x20, 32));
  EXPECT_EQ(p.parent_sha256(), Filled(0x40, 32));
  EXPECT_EQ(p.session_id(), 1);
  EXPECT_EQ(p.logon_id(), 0x3E7);
  EXPECT_EQ(p.logon_type(), 2);
  EXPECT_EQ(p.start_time(), T + 0x10);
  EXPECT_EQ(p.image_usn(), 0x1234);
  EXPECT_EQ(p.process_flags(), 0x2u);
  EXPECT_EQ(p.access_flags(), 0x10u);
  EXPECT_EQ(p.token_privileges_size(), 28u);
  EXPECT_EQ(p.parent_pid(), 500u);
  EXPECT_EQ(p.grandparent_pid(), 4u);
  // The child refers to the very object that was sent as the parent, not to an equal copy.
  EXPECT_EQ(child->parent(), creations[0]->process());
  EXPECT_EQ(child->creator(), nullptr);  // the creator is the parent
  // The time stamp comes from the process start time in the record, T + 0x10, and not from the
  // event header, which says T + 0x100.
  EXPECT_EQ(child->TimeStamp(), T + 0x10 - kEpoch);
  const auto& image = p.image();
  EXPECT_EQ(image.file_version(), 0x0001000200030004u);
  EXPECT_EQ(image.product_version(), 0x0001000200000000u);
  EXPECT_EQ(image.file_version_string(), L"1.2.3.4");
  EXPECT_EQ(image.vendor_name(), L"Lumetrica");
  EXPECT_EQ(image.original_file_name(), L"app.exe");
  EXPECT_EQ(image.pe_type(), 0x22u | 0x20000u);  // GUI subsystem
  EXPECT_EQ(image.file_size(), 4096u);
  EXPECT_EQ(image.file_attributes(), 0x20u);
  EXPECT_EQ(image.creation_time(), T + 1);
  EXPECT_EQ(image.last_modify_time(), T + 2);
  EXPECT_EQ(image.change_time(), T + 3);
  EXPECT_EQ(image.execution_count(), 1u);
  EXPECT_EQ(image.first_exec_time(), T + 0x10);
  // Flag 0x2: the image file is not examined.
  EXPECT_TRUE(context_.provider.signature_paths.empty());
  // The new process has to be in the cache under its unique id, or later exit, handle and thread
  // events would not find it.
  EXPECT_EQ(context_.cache.find_by_unique_pid(0x1111), child->process());
}

// The extractor sizes the sensor's counted strings, SID and packed block
// itself; TDH must agree on every property of the driver's event.
TEST_F(CreateProcessHandlerTest, WalkedSizesOfEvent1000EqualWhatTdhAnswers) {
  SensorEvent event(1000, ReadGolden("event1000.bin"));
  etw::event e(event.record);
  etw::extractor x(e);
  const TRACE_EVENT_INFO* info = e.info();
  // Three string pairs, the SID, the privileges with their length, ten more string pairs and the
  // packed record: 6 + 1 + 2 + 20 + 1 = 30.
  ASSERT_EQ(info->TopLevelPropertyCount, 30u);
  for (ULONG i = 0; i < info->TopLevelPropertyCount; ++i) {
    const auto name = etw::layout_text(info, info->EventPropertyInfoArray[i].NameOffset);
    const auto p = x.find(name.c_str());
    ASSERT_TRUE(p.data) << platform::WideToUtf8(name);
    // The left side is the size the extractor found by walking the payload, the right side is
    // TDH's own answer. A wrong size for one property would also shift each property behind it.
    EXPECT_EQ(p.size, etw::property_info::size(p.name, event.record)) << platform::WideToUtf8(name);
  }
  EXPECT_EQ(x.find(L"PackedData").size, 344u);
}

TEST_F(CreateProcessHandlerTest, DosPathsAndNormalisedCommandLines) {
  CreateInput input;
  input.command = L"\\??\\C:\\Tools\\app.exe /x";
  input.parent_command = L"\\SystemRoot\\system32\\parent.exe -k";
  input.grandparent = L"\\Device\\HarddiskVolume1\\Windows\\gp.exe";
  input.grandparent_command = L"%SystemRoot%\\gp.exe";
  Create(input);
  const auto creations = context_.broker.Of<msg::ProcessCreation>();
  ASSERT_EQ(creations.size(), 2u);
  const auto& p = *creations[1]->process();
  EXPECT_EQ(p.image_path(), L"C:\\Tools\\app.exe");
  EXPECT_EQ(p.parent_image_path(), L"C:\\Tools\\parent.exe");
  EXPECT_EQ(p.grandparent_image_path(), L"C:\\Windows\\gp.exe");
  EXPECT_EQ(p.command_line(), L"C:\\Tools\\app.exe /x");
  EXPECT_EQ(p.parent_command_line(), Expanded(L"%SystemRoot%") + L"\\system32\\parent.exe -k");
  EXPECT_EQ(p.grandparent_command_line(), Expanded(L"%SystemRoot%") + L"\\gp.exe");
  EXPECT_EQ(p.current_directory(), L"C:\\Work");
  // The image file is examined: signature collected for a first execution.
  EXPECT_EQ(context_.provider.signature_paths, std::vector<std::wstring>{L"C:\\Tools\\app.exe"});
  EXPECT_TRUE(context_.provider.zone_reads.empty());
  // The categorizer saw the file name and the event's version texts.
  EXPECT_EQ(categorizer_->last.FileName, L"app.exe");
  EXPECT_EQ(categorizer_->last.FilePath, L"C:\\Tools\\app.exe");
  EXPECT_EQ(categorizer_->last.VendorName, L"Lumetrica");
}

TEST_F(CreateProcessHandlerTest, ExecutionCountsOneThenTwo) {
  CreateInput input;
  input.packed.ParentProcessUniqueId = 0;  // no parent synthesized
  Create(input);
  // A new unique id makes this a second process. With the old id the handler would take the
  // process from the cache and the image would not be counted again.
  input.packed.ProcessUniqueId = 0x1112;
  input.packed.ProcessCreateTime = T + 0x20;
  Create(input);
  const auto creations = context_.broker.Of<msg::ProcessCreation>();
  ASSERT_EQ(creations.size(), 2u);
  EXPECT_EQ(creations[0]->process()->image().execution_count(), 1u);
  EXPECT_EQ(creations[1]->process()->image().execution_count(), 2u);
  // The first execution time stays the first start; the signature is collected once.
  EXPECT_EQ(creations[1]->process()->image().first_exec_time(), T + 0x10);
  EXPECT_EQ(context_.provider.signature_paths.size(), 1u);
  // One store update per start: the first adds the image, the second raises its count.
  EXPECT_EQ(context_.store.updates, 2);
}

TEST_F(CreateProcessHandlerTest, NotAnExecutionSetsTheCountToOneAndTheFirstTime) {
  CreateInput input;
  input.packed.ParentProcessUniqueId = 0;
  input.packed.ProcessFlags = Kernel::kProcessFlagNotExecution | Kernel::kProcessFlagReadZone;
  Create(input);
  auto image = context_.broker.Of<msg::ProcessCreation>().at(0)->process()->image();
  EXPECT_EQ(image.execution_count(), 1u);
  EXPECT_EQ(image.zone_id(), 3);
  // Stored before with a count but no first execution time.
  image.set_first_exec_time(std::uint64_t{0});
  image.set_execution_count(4);
  context_.store.Update(image);
  input.packed.ProcessUniqueId = 0x1112;
  input.packed.ProcessCreateTime = T + 0x30;
  Create(input);
  const auto second = context_.broker.Of<msg::ProcessCreation>().at(1)->process()->image();
  // This start is no execution, so the count stays at 4 instead of going to 5, while the empty
  // first time is filled with this start's T + 0x30.
  EXPECT_EQ(second.execution_count(), 4u);
  EXPECT_EQ(second.first_exec_time(), T + 0x30);
}

TEST_F(CreateProcessHandlerTest, ALaterChangeOfAStoredImageMovesItsModificationTime) {
  CreateInput input;
  input.packed.ParentProcessUniqueId = 0;
  Create(input);
  // The provider now reports a change with the time T + 0x99 and reason 0x2. The next start of the
  // stored image must take over that time.
  context_.provider.change = {true, T + 0x99, 0x2};
  context_.provider.usn = 0x9999;
  input.packed.ProcessUniqueId = 0x1112;
  Create(input);
  EXPECT_EQ(context_.broker.Of<msg::ProcessCreation>().at(1)->process()->image().last_modify_time(),
            T + 0x99);
  // A close-only change reason keeps it.
  context_.provider.change = {true, T + 0xAA, 0x80000000u};
  input.packed.ProcessUniqueId = 0x1113;
  Create(input);
  EXPECT_EQ(context_.broker.Of<msg::ProcessCreation>().at(2)->process()->image().last_modify_time(),
            T + 0x99);
}

TEST_F(CreateProcessHandlerTest, WithoutAStoreEveryImageIsNew) {
  // With a store the second start would count 2, as in the test of the execution count; without
  // one there is nothing to count on from, so it stays at 1.
  context_.has_store = false;
  CreateInput input;
  input.packed.ParentProcessUniqueId = 0;
  Create(input);
  input.packed.ProcessUniqueId = 0x1112;
  Create(input);
  const auto creations = context_.broker.Of<msg::ProcessCreation>();
  ASSERT_EQ(creations.size(), 2u);
  EXPECT_EQ(creations[1]->process()->image().execution_count(), 1u);
}

// The context's own image provider on an image new to the store: the zone
// comes from the file's Zone.Identifier stream when the sensor asks for it,
// the signature part from the image's verification; flag 0x2 examines no file.
TEST_F(CreateProcessHandlerTest, TheDefaultProviderReadsZoneAndSignatureOfANewImage) {
  context_.default_provider = true;
  // The file has to exist before its stream is created below.
  PutBytes(L"C:\\Tools\\app.exe", ReadFixture("app64.exe"));
  const std::string zone = "[ZoneTransfer]\r\nZoneId=3\r\n";
  fs::File stream = fs::File::Open(L"C:\\Tools\\app.exe:Zone.Identifier", fs::GENERIC_WRITE,
                                   fs::FILE_SHARE_ALL, fs::CREATE_NEW, 0);
  ASSERT_TRUE(stream);
  ASSERT_EQ(stream.Write(zone.data(), zone.size()), ERROR_SUCCESS);
  // Assigning an empty file closes the stream's handle, so the handler meets a file that nobody
  // holds open.
  stream = fs::File();
  // What verification says of the unsigned fixture.
  system_audit::image_info verified;
  // The expected signature values are computed with the same verification and not written down, so
  // the test holds whatever the flags are on this host.
  system_audit::image_info_provider::collect_signature_info(L"C:\\Tools\\app.exe", verified);
  ASSERT_EQ(verified.certificate_chains(), L"{\"certificateChains\":\"\"}");

  struct Case {
    const char* what;
    std::uint64_t flags;
    std::int32_t zone;
    bool signature;
  } cases[] = {
      {"zone asked for", 0x8000000, 3, true},
      {"zone not asked for", 0, 0, true},
      {"names as they are", 0x8000000 | 0x2, 0, false},
  };
  std::uint64_t upid = 0x6000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    context_.broker.Clear();
    // The image must be new in each case. One kept from the case before would count as known, and
    // its stored zone and signature could hide what this case reads.
    context_.store.images.clear();
    CreateInput input;
    input.packed.ParentProcessUniqueId = 0;
    input.packed.ProcessUniqueId = ++upid;
    input.packed.ProcessFlags = c.flags;
    // Under 0x2 the name is not translated, so the input has to give the drive path itself.
    if (c.flags & 0x2) input.name = L"C:\\Tools\\app.exe";
    Create(input);
    const auto creations = context_.broker.Of<msg::ProcessCreation>();
    ASSERT_EQ(creations.size(), 1u);
    const auto& image = creations[0]->process()->image();
    EXPECT_EQ(image.zone_id(), c.zone);
    EXPECT_EQ(image.certificate_chains(), c.signature ? verified.certificate_chains() : L"");
    EXPECT_EQ(image.sigflags(), c.signature ? verified.sigflags() : 0u);
  }
}

// A stored image started again: the journal's close record at the USN the
// sensor reported gives the modification time when the file changed since;
// a USN with no close record there changes nothing.
TEST_F(CreateProcessHandlerTest, TheJournalDatesAChangeOfAStoredImage) {
  constexpr std::uint64_t kFirstClose = 133600000000000000ull;
  constexpr std::uint64_t kStoredTime = 5;
  context_.default_provider = true;
  // A clock set by hand gives the journal records known times, so the expected modification time
  // can be written as a constant.
  auto clock = std::make_shared<platform::ManualClock>(kFirstClose);
  platform::SetClock(clock);
  const auto fixture = ReadFixture("app64.exe");
  std::filesystem::create_directories(drive_c() / "Tools");
  // Written through the file layer, so the change journal records it.
  ASSERT_EQ(fs::WriteFileBytes(L"C:\\Tools\\app.exe", fixture.data(), fixture.size()),
            ERROR_SUCCESS);
  const std::int64_t first_usn = context_.ImageProvider().ReadFileUsn(L"C:\\Tools\\app.exe");
  clock->Set(kFirstClose + 10000000);
  // The second write keeps only the first 100 bytes and adds a newer close record. The file's
  // current USN thus moves past first_usn, as the assertion below checks.
  ASSERT_EQ(fs::WriteFileBytes(L"C:\\Tools\\app.exe", fixture.data(), 100), ERROR_SUCCESS);
  const std::int64_t current_usn = context_.ImageProvider().ReadFileUsn(L"C:\\Tools\\app.exe");
  ASSERT_GT(current_usn, first_usn);

  struct Case {
    const char* what;
    std::int64_t event_usn;
    std::uint64_t modified;
  } cases[] = {
      {"changed since its close record", first_usn, kFirstClose},
      {"no close record at the USN", first_usn - 1, kStoredTime},
      {"unchanged since", current_usn, kStoredTime},
  };
  std::uint64_t upid = 0xA000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    context_.broker.Clear();
    CreateInput input;
    // The store is keyed by a hash over the path and the SHA-256. The handler must come to the
    // same key from the event, so both have to equal what the input carries.
    const auto key =
        tool::crypt::get_hash_provider()->salted_sha256(L"C:\\Tools\\app.exe", Filled(0x20, 32));
    system_audit::image_info stored(L"C:\\Tools\\app.exe", key, fixture.size());
    stored.set_execution_count(1);
    stored.set_last_modify_time(kStoredTime);
    // Written anew in each case, which sets the modification time back to 5 after the first case
    // has changed it.
    context_.store.images[key] = stored;
    input.packed.ParentProcessUniqueId = 0;
    input.packed.ProcessUniqueId = ++upid;
    input.packed.Usn = c.event_usn;
    Create(input);
    const auto creations = context_.broker.Of<msg::ProcessCreation>();
    ASSERT_EQ(creations.size(), 1u);
    EXPECT_EQ(creations[0]->process()->image().last_modify_time(), c.modified);
    // The message and the store have to agree, or the next start would work from an old time.
    EXPECT_EQ(context_.store.images.at(key).last_modify_time(), c.modified);
  }
}

// An uncached parent is described from its image file with the hashes the
// sensor gave; a parent image that cannot be read still lets the child's
// start through, described by its known hashes.
TEST_F(CreateProcessHandlerTest, TheSynthesizedParentIsDescribedFromItsImageFile) {
  context_.default_provider = true;
  const auto fixture = ReadFixture("app64.exe");
  const std::string md5 = Md5sum(std::filesystem::path(PE_FIXTURES) / "app64.exe");
  // The parent's SHA-256 as the sensor reports it. It is a test pattern and not the hash of the
  // fixture, which is how the test sees that the sensor's value is kept.
  const auto known_sha = Filled(0x40, 32);
  const auto key =
      tool::crypt::get_hash_provider()->salted_sha256(L"C:\\Tools\\parent.exe", known_sha);
  for (const bool present : {true, false}) {
    SCOPED_TRACE(present ? "present" : "missing");
    context_.broker.Clear();
    context_.store.images.clear();
    // Removes the file of the round before; the result is ignored because there is none in the
    // first round.
    fs::DeleteFile(L"C:\\Tools\\parent.exe");
    if (present) PutBytes(L"C:\\Tools\\parent.exe", fixture);
    CreateInput input;
    // Child and parent get new ids in each round. Otherwise the second round would find the first
    // round's processes in the cache and synthesize no parent.
    input.packed.ProcessUniqueId = present ? 0x7001 : 0x7002;
    input.packed.ParentProcessUniqueId = present ? 0x7101 : 0x7102;
    Create(input);

    const auto creations = context_.broker.Of<msg::ProcessCreation>();
    ASSERT_EQ(creations.size(), 2u);
    const auto& parent = creations[0]->process()->image();
    EXPECT_EQ(parent.file_path(), L"C:\\Tools\\parent.exe");
    EXPECT_EQ(parent.image_hash(), key);
    EXPECT_EQ(parent.image_hash_sha256(), known_sha) << "the sensor's hash is kept";
    ASSERT_EQ(context_.store.images.count(key), 1u);
    EXPECT_EQ(context_.store.images.at(key).vendor_name(), parent.vendor_name());
    if (present) {
      // The sensor gives no MD5 for a parent, so this one is worked out from the file and compared
      // with what the host's own tool says.
      EXPECT_EQ(Hex(parent.image_hash_md5()), md5);
      EXPECT_EQ(parent.vendor_name(), L"Velta Test Makers");
      EXPECT_EQ(parent.file_size(), fixture.size());
      EXPECT_NE(parent.pe_type(), 0u);
    } else {
      // Without a file only the path, the key and the sensor's SHA-256 are left; the rest stays
      // empty and the failure shows as one log line.
      EXPECT_TRUE(parent.image_hash_md5().empty());
      EXPECT_EQ(parent.file_size(), 0u);
    }
    EXPECT_EQ(Log().Count("200 Unable to describe image: 'C:\\Tools\\parent.exe', error: "),
              present ? 0u : 1u);
    EXPECT_EQ(Log().Count("CreateProcessNotify failed"), 0u);
  }
}

TEST_F(CreateProcessHandlerTest, ParentSynthesisOnlyForAnUncachedNonZeroParent) {
  struct Case {
    const char* name;
    std::uint64_t parent_upid;
    bool cache_parent;
    std::size_t creations;
  } cases[] = {
      {"parent id 0", 0, false, 1},
      {"cached parent", 0x2222, true, 1},
      {"uncached parent", 0x2223, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    context_.broker.Clear();
    std::shared_ptr<system_audit::runtime_process_info> cached;
    if (c.cache_parent) cached = Cached(500, 0x2222, 4, L"C:\\Tools\\parent.exe");
    CreateInput input;
    input.packed.ParentProcessUniqueId = c.parent_upid;
    // Gives the child an id of its own in each case, 0x5001, 0x5008 and 0x5002, so none is taken
    // from the cache.
    input.packed.ProcessUniqueId = 0x5000 + c.creations + (c.cache_parent ? 7 : 0);
    Create(input);
    const auto creations = context_.broker.Of<msg::ProcessCreation>();
    ASSERT_EQ(creations.size(), c.creations);
    // The child is the last message in each case. When the parent is cached, the message must
    // carry that same object and no parent message goes out before it.
    if (c.cache_parent) {
      EXPECT_EQ(creations.back()->parent(), cached);
    }
    if (c.parent_upid == 0) {
      EXPECT_EQ(creations.back()->parent(), nullptr);
    }
  }
}

TEST_F(CreateProcessHandlerTest, CreatorCallTraceAndCriticalMark) {
  // Pid 700 is neither the child nor its parent 500. Only such a separate creator is reported;
  // when the creator is the parent, creator() stays null, as the golden event shows.
  auto creator = Cached(700, 0x7000, 1, L"C:\\creator.exe");
  // A result of 0 from the context's query is what marks the process as critical.
  context_.sco_result = 0;
  context_.trace = CreationTrace{1, 500, T + 0x10, T + 0x10, L"", L"", L"trace text"};
  CreateInput input;
  input.packed.CreatingProcessId = 700;
  Create(input);
  const auto creations = context_.broker.Of<msg::ProcessCreation>();
  ASSERT_EQ(creations.size(), 2u);
  const auto& child = creations[1];
  EXPECT_EQ(child->creator(), creator);
  EXPECT_EQ(child->process()->call_trace(), L"trace text");
  EXPECT_TRUE(child->process()->is_critical());
  // One request for two messages: the query is made for the started child and not for the
  // synthesized parent.
  ASSERT_EQ(context_.sco_requests.size(), 1u);
  EXPECT_EQ(context_.sco_requests[0].pid, 1000u);
  EXPECT_EQ(context_.sco_requests[0].parent_pid, 500u);
  EXPECT_EQ(context_.sco_requests[0].path, L"C:\\Tools\\app.exe");
}

TEST_F(CreateProcessHandlerTest, AutostartEntryNeedsManagedDetectionAndTheFlags) {
  struct Case {
    bool mdr;
    std::uint64_t flags;
    // An entry needs all three at once: managed detection active, the not-an-execution flag set
    // and the no-autostart flag clear. Each later row breaks one of them.
    std::size_t entries;
  } cases[] = {
      {true, Kernel::kProcessFlagNotExecution, 1},
      {false, Kernel::kProcessFlagNotExecution, 0},
      {true, Kernel::kProcessFlagNotExecution | Kernel::kProcessFlagNoAutostart, 0},
      {true, 0, 0},
  };
  std::uint64_t upid = 0x8000;
  for (const auto& c : cases) {
    context_.broker.Clear();
    context_.mdr_active = c.mdr;
    CreateInput input;
    input.packed.ParentProcessUniqueId = 0;
    input.packed.ProcessUniqueId = ++upid;
    input.packed.ProcessFlags = c.flags;
    Create(input);
    const auto entries = context_.broker.Of<msg::AutoStartEntry>();
    ASSERT_EQ(entries.size(), c.entries);
    if (c.entries) {
      EXPECT_TRUE(entries[0]->running_process());
      ASSERT_NE(entries[0]->image(), nullptr);
      EXPECT_EQ(entries[0]->image()->file_path(), L"C:\\Tools\\app.exe");
      // After the creation message.
      EXPECT_NE(
          std::dynamic_pointer_cast<const msg::ProcessCreation>(context_.broker.Events().front()),
          nullptr);
    }
  }
}

TEST_F(CreateProcessHandlerTest, ScriptsOpenOnlyLocalDriveFiles) {
  PutFile(L"C:\\Work\\run.ps1", "Write-Output 1");
  PutFile(L"D:\\b.vbs", "WScript.Echo 1");
  // Every refused name would reach an existing file if it were opened.
  MakeHandler(CategorizeResult{7, 2},
              {L"C:\\Work\\run.ps1", L"\\\\.\\pipe\\x", L"\\\\server\\share\\evil.ps1",
               L"\\\\?\\GLOBALROOT\\Device\\x.ps1", L"\\??\\C:\\Work\\run.ps1",
               L"\\Device\\HarddiskVolume1\\Work\\run.ps1", L"\\\\.\\C:\\Work\\run.ps1",
               L"\\\\?\\C:\\Work\\run.ps1", L"D:\\b.vbs"});
  CreateInput input;
  input.packed.ParentProcessUniqueId = 0;
  Create(input);
  // Both the list and its order count: the names are opened as the recognizer returned them, with
  // the refused ones left out.
  EXPECT_EQ(context_.provider.script_opens,
            (std::vector<std::wstring>{L"C:\\Work\\run.ps1", L"D:\\b.vbs"}));
  const auto p = context_.broker.Of<msg::ProcessCreation>().at(0)->process();
  ASSERT_EQ(p->interpreted_files().size(), 2u);
  EXPECT_EQ(p->interpreted_files()[0].file_path(), L"C:\\Work\\run.ps1");
  EXPECT_EQ(p->interpreted_files()[1].file_path(), L"D:\\b.vbs");
  EXPECT_TRUE(p->is_interpreter());
  EXPECT_EQ(Log().Count("400 script file: \\\\server\\share\\evil.ps1 is not on a local drive"),
            1u);
  EXPECT_EQ(Log().Count("is not on a local drive"), 6u);
}

// The built-in categorizer and recognizer: a PowerShell start names its
// scripts; the one on a share is never opened.
TEST_F(CreateProcessHandlerTest, BuiltInEnginesFindTheScriptsOfAnInterpreter) {
  // Built without test engines, so the handler brings its own. categorizer_ is not valid from here
  // on.
  handler_ = std::make_shared<CreateProcessHandler>(context_);
  CreateInput input;
  input.packed.ParentProcessUniqueId = 0;
  input.name =
      L"\\Device\\HarddiskVolume1\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
  input.company = L"Microsoft Corporation";
  input.description = L"Windows PowerShell";
  input.original = L"PowerShell.exe";
  // The script is written with forward slashes and must still be opened as C:\scripts\run.ps1, so
  // the name is normalised before it is checked and opened.
  input.command = L"powershell.exe C:/scripts/run.ps1 \\\\server\\share\\evil.ps1";
  PutFile(L"C:\\scripts\\run.ps1", "Write-Output 1");
  Create(input);
  EXPECT_EQ(context_.provider.script_opens, std::vector<std::wstring>{L"C:\\scripts\\run.ps1"});
  const auto p = context_.broker.Of<msg::ProcessCreation>().at(0)->process();
  ASSERT_EQ(p->interpreted_files().size(), 1u);
  EXPECT_TRUE(p->is_interpreter());
}

// A text script: opened under its oplock, hashed through the handle, keyed
// by its final path; no version texts for a file that is no image.
TEST_F(CreateProcessHandlerTest, AScriptIsDescribedThroughItsOplockedHandle) {
  PutFile(L"C:\\Work\\run.ps1", "Write-Output 'hello'");
  // The name differs in case from the stored one, which separates the name asked for (seen in the
  // log line) from the final path (seen in the result).
  const auto image = handler_->CollectScriptFile(L"c:\\work\\RUN.ps1");
  ASSERT_TRUE(image.has_value());
  // md5sum and sha256sum of the text.
  EXPECT_EQ(Hex(image->image_hash_md5()), "350a785fac70114bc9393fec3e531cd0");
  EXPECT_EQ(Hex(image->image_hash_sha256()),
            "800f70932cae0e52e5030bcb642e25996990ab94181e053ffac33ece9d22cbda");
  // The text has 20 characters: 12 for the command, a space and 7 for the quoted word.
  EXPECT_EQ(image->file_size(), 20u);
  EXPECT_EQ(image->pe_type(), 0u);
  // The final path names the file as it is stored; the key is made of it.
  EXPECT_EQ(image->file_path(), L"C:\\Work\\run.ps1");
  EXPECT_EQ(image->image_hash(), tool::crypt::get_hash_provider()->salted_sha256(
                                     L"C:\\Work\\run.ps1", image->image_hash_sha256()));
  EXPECT_NE(image->last_write_time(), 0u);
  EXPECT_EQ(image->file_description(), L"");
  EXPECT_EQ(image->vendor_name(), L"");
  EXPECT_EQ(image->file_version_string(), L"");
  EXPECT_EQ(Log().Count("400 RSH oplock on script='c:\\work\\RUN.ps1' was granted"), 1u);
  EXPECT_EQ(Log().Count("Unable to get version info by handle"), 0u);
  ASSERT_EQ(context_.provider.script_leases.size(), 1u);
  // The lease itself is checked only where the host's file system can give one; the log line above
  // is expected on every host.
  if (HostGrantsLeases()) {
    EXPECT_TRUE(context_.provider.script_leases[0]);
  }
  // The handle is gone with the call: the file can be replaced at once.
  EXPECT_EQ(fs::DeleteFile(L"C:\\Work\\run.ps1"), ERROR_SUCCESS);
}

// A script that is an image carries its version texts, read from the open
// handle; one whose version resource is damaged keeps its description and
// logs why the texts are missing; a missing file is left out.
TEST_F(CreateProcessHandlerTest, ScriptImagesCarryTheirVersionTexts) {
  const auto fixture = ReadFixture("app64.exe");
  PutBytes(L"C:\\Work\\tool.exe", fixture);
  auto damaged = fixture;
  // The offset is that of the block's length field: 6 bytes of fields and the key with its zero
  // (32 bytes) make 38, padded to 40, where the fixed information starts.
  const auto at = VersionBlockOffset(damaged);
  damaged[at + 40] ^= 0xFF;  // the fixed file information's signature
  PutBytes(L"C:\\Work\\damaged.exe", damaged);
  PutFile(L"C:\\Work\\run.ps1", "Write-Output 1");
  MakeHandler(CategorizeResult{7, 2}, {L"C:\\Work\\tool.exe", L"C:\\Work\\damaged.exe",
                                       L"C:\\Work\\run.ps1", L"C:\\Work\\missing.ps1"});
  CreateInput input;
  input.packed.ParentProcessUniqueId = 0;
  Create(input);

  const auto creations = context_.broker.Of<msg::ProcessCreation>();
  ASSERT_EQ(creations.size(), 1u);
  const auto& files = creations[0]->process()->interpreted_files();
  // Four names went in and three files come out; the missing one is dropped without leaving a gap,
  // so the order still matches the table below.
  ASSERT_EQ(files.size(), 3u);
  // Description, company, product, original name, file and product version.
  const std::vector<std::wstring> fixture_texts = {L"A fixture image", L"Velta Test Makers",
                                                   L"Velta Fixtures",  L"app.exe",
                                                   L"1.2.3.4",         L"5.6.7.8"};
  // Six empty strings, one for each text compared in the loop.
  const std::vector<std::wstring> none(6);
  struct Expected {
    const wchar_t* path;
    const std::vector<std::wstring>& texts;
  } expected[] = {{L"C:\\Work\\tool.exe", fixture_texts},
                  {L"C:\\Work\\damaged.exe", none},
                  {L"C:\\Work\\run.ps1", none}};
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(platform::WideToUtf8(expected[i].path));
    const auto& f = files[i];
    EXPECT_EQ(f.file_path(), expected[i].path);
    EXPECT_EQ(f.image_hash(), tool::crypt::get_hash_provider()->salted_sha256(
                                  expected[i].path, f.image_hash_sha256()));
    // The order here has to match fixture_texts: description, company, product, original name,
    // file version, product version.
    EXPECT_EQ((std::vector<std::wstring>{f.file_description(), f.vendor_name(), f.product_name(),
                                         f.original_file_name(), f.file_version_string(),
                                         f.product_version_string()}),
              expected[i].texts);
  }
  EXPECT_NE(files[0].pe_type(), 0u);
  // The damage touches only the version resource, so the header is read the same way from both
  // files.
  EXPECT_EQ(files[0].pe_type(), files[1].pe_type());
  EXPECT_EQ(files[0].file_size(), fixture.size());
  // 0xd is the system's code for invalid data. The file is still described and listed; only its
  // texts are missing.
  EXPECT_EQ(Log().Count("200 Unable to get version info by handle: status=0xd, "
                        "script='C:\\Work\\damaged.exe'"),
            1u);
  EXPECT_EQ(Log().Count("Unable to get version info by handle"), 1u);
  // The code in the line is "file not found" in HRESULT form. A missing script fails already when
  // it is opened, so no version lookup is logged for it.
  EXPECT_EQ(
      Log().Count("200 Unable to set RSH oplock on script='C:\\Work\\missing.ps1': hr=0x80070002"),
      1u);
  EXPECT_EQ(Log().Count("RSH oplock on script='C:\\Work\\missing.ps1' was granted"), 0u);
  EXPECT_EQ(Log().Count("500 script file: C:\\Work\\missing.ps1 not added to interpreter list"),
            1u);
  EXPECT_EQ(Log().Count("500 script file: C:\\Work\\tool.exe, uniqueFileId: " +
                        Hex(files[0].image_hash()) + " added to interpreter list"),
            1u);
  // The tool, the damaged copy and the text script got their oplock; the missing file did not.
  EXPECT_EQ(Log().Count("was granted"), 3u);
}

// Before Windows major version 6 no script is opened, while the process
// start itself is reported as on later systems. Such systems decode the
// sensor's events from the compiled form of its manifest, which the kernel
// logger loads there; the test loads the same layout.
TEST_F(CreateProcessHandlerTest, NoScriptFilesBeforeMajorVersionSix) {
  PutFile(L"C:\\Work\\run.ps1", "Write-Output 1");
  struct Case {
    DWORD major, minor, build;
    // The limit lies between 5.2 and 6.0: no script is read below it, one from there on.
    std::size_t scripts;
  } cases[] = {{5, 1, 2600, 0}, {5, 2, 3790, 0}, {6, 0, 6002, 1}, {10, 0, 19041, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.build);
    context_.broker.Clear();
    context_.provider.script_opens.clear();
    // The old capture goes first because a plain assignment would build the new one while the old
    // one still exists. A new capture makes the log counts below start from zero for this case.
    capture_.reset();
    capture_ = std::make_unique<logging::testing::ScopedCapture>("bl");
    UseOsVersion(c.major, c.minor, c.build);
    // The handler is made again after the version change, so nothing it may have settled for the
    // previous version is left.
    MakeHandler(CategorizeResult{7, 2}, {L"C:\\Work\\run.ps1"});
    CreateInput input;
    input.packed.ParentProcessUniqueId = 0;
    // The build number keeps the ids apart, so no case finds the process of another in the cache.
    input.packed.ProcessUniqueId = 0x9000 + c.build;
    Create(input);
    const auto creations = context_.broker.Of<msg::ProcessCreation>();
    ASSERT_EQ(creations.size(), 1u) << (Log().lines().empty() ? "" : Log().lines().back());
    const auto& p = *creations[0]->process();
    EXPECT_EQ(p.image_path(), L"C:\\Tools\\app.exe");
    EXPECT_EQ(p.command_line(), L"app.exe /x");
    EXPECT_EQ(p.user_sid(), L"S-1-5-21-1-2-3-1001");
    // Holds for the old systems too: being an interpreter follows from the category, not from the
    // scripts that were read.
    EXPECT_TRUE(p.is_interpreter());
    EXPECT_EQ(p.interpreted_files().size(), c.scripts);
    EXPECT_EQ(context_.provider.script_opens.size(), c.scripts);
    EXPECT_EQ(Log().Count("RSH oplock"), c.scripts);
    EXPECT_EQ(Log().Count("CreateProcessNotify failed"), 0u);
  }
}

// Stands for a recognizer that gives up on a command line: no result, only the exception, whose
// text must turn up in the log.
class ThrowingRecognizer : public interpreter::services::recognition::Recognizer {
 public:
  interpreter::services::recognition::RecognizeResult Recognize(
      const interpreter::services::recognition::RecognizeRequest&) const override {
    throw std::runtime_error("search limit exceeded");
  }
};

// A failure while the scripts are found (a command line too costly to
// search) or while one is described leaves the scripts out and still reports
// the process start; the script's handle is closed on that path too.
TEST_F(CreateProcessHandlerTest, AScriptFailureStillReportsTheProcess) {
  PutFile(L"C:\\Work\\run.ps1", "Write-Output 1");
  struct Case {
    const char* what;
    bool recognizer_throws;
    const char* describe_error;
    const char* line;
  } cases[] = {
      {"recognizer", true, nullptr,
       "200 Unable to extract interpreter files: C:\\Tools\\app.exe, error: search limit exceeded"},
      {"description", false, "read failed",
       "200 Unable to extract interpreter files: C:\\Work\\run.ps1, error: read failed"},
  };
  std::uint64_t upid = 0x8000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    context_.broker.Clear();
    capture_.reset();
    capture_ = std::make_unique<logging::testing::ScopedCapture>("bl");
    // A null text means that describing a script works as usual; otherwise the provider fails with
    // this text.
    context_.provider.describe_error = c.describe_error;
    std::unique_ptr<interpreter::services::recognition::Recognizer> recognizer;
    if (c.recognizer_throws)
      recognizer = std::make_unique<ThrowingRecognizer>();
    else
      recognizer =
          std::make_unique<FixedRecognizer>(std::vector<std::wstring>{L"C:\\Work\\run.ps1"});
    // Built directly because MakeHandler always installs the recognizer with a fixed list.
    handler_ = std::make_shared<CreateProcessHandler>(
        context_, std::make_unique<FixedCategorizer>(CategorizeResult{7, 2}),
        std::move(recognizer));
    CreateInput input;
    input.packed.ParentProcessUniqueId = 0;
    input.packed.ProcessUniqueId = ++upid;
    Create(input);
    const auto creations = context_.broker.Of<msg::ProcessCreation>();
    ASSERT_EQ(creations.size(), 1u);
    EXPECT_TRUE(creations[0]->process()->interpreted_files().empty());
    // The line names whatever was in work when the failure came: the process image while scripts
    // are searched for, the script itself while it is described.
    EXPECT_EQ(Log().Count(c.line), 1u);
    EXPECT_EQ(Log().Count("CreateProcessNotify failed"), 0u);
  }
  EXPECT_EQ(fs::DeleteFile(L"C:\\Work\\run.ps1"), ERROR_SUCCESS);
}

TEST_F(CreateProcessHandlerTest, AProcessAlreadyCachedIsReused) {
  // The unique id 0x1111 is the one the input carries by default, so the start event meets a
  // process that is already known.
  auto cached = Cached(1000, 0x1111, 500, L"C:\\cached.exe", L"cached");
  CreateInput input;
  input.packed.ParentProcessUniqueId = 0;
  Create(input);
  const auto creations = context_.broker.Of<msg::ProcessCreation>();
  ASSERT_EQ(creations.size(), 1u);
  EXPECT_EQ(creations[0]->process(), cached);
  // The event's own command line, "app.exe /x", must not overwrite what the cache holds.
  EXPECT_EQ(cached->command_line(), L"cached");
}

// ---- faults ------------------------------------------------------------------------------------

TEST_F(CreateProcessHandlerTest, ABadEventEndsWithTheFailureLineAndSendsNothing) {
  CreateInput input;
  auto bytes = input.Build();
  // The packed record is 344 bytes and comes last, so a cut of 100 leaves it incomplete while all
  // the strings before it are still whole.
  bytes.resize(bytes.size() - 100);  // the packed block cut short
  Deliver(1000, bytes);
  // The input has an uncached parent, which would normally be sent first. That not even the parent
  // goes out shows that the record is read before anything is sent.
  EXPECT_EQ(Sent(), 0u);
  EXPECT_EQ(Log().Count("200 CreateProcessNotify failed: "), 1u);
  // An empty payload as well.
  Deliver(1000, {});
  EXPECT_EQ(Log().Count("200 CreateProcessNotify failed: "), 2u);
}

// A provider whose events carry a PackedData of the wrong form.
constexpr char kOddManifest[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<instrumentationManifest xmlns="http://schemas.microsoft.com/win/2004/08/events"
    xmlns:win="http://manifests.microsoft.com/win/2004/08/windows/events">
  <instrumentation><events>
    <provider name="Velta-Odd" guid="{3B1A0003-1111-4222-8333-444455556699}" symbol="P">
      <templates>
        <template tid="Binary"><data name="PackedData" inType="win:Binary" length="8"/></template>
        <template tid="Small"><struct name="PackedData" count="1">
          <data name="A" inType="win:UInt32"/><data name="B" inType="win:UInt32"/>
        </struct></template>
        <template tid="None"><data name="Other" inType="win:UInt32"/></template>
      </templates>
      <events>
        <event value="1" template="Binary"/><event value="2" template="Small"/>
        <event value="3" template="None"/>
      </events>
    </provider>
  </events></instrumentation>
</instrumentationManifest>
)";

TEST_F(CreateProcessHandlerTest, TheStructureReaderChecksTypeAndSize) {
  const auto path = host_root() / "odd.man";
  std::ofstream(path) << kOddManifest;
  ASSERT_EQ(platform::etw::InstallManifest(path), 0u);
  // Three ways for the property to be wrong: a plain binary value in place of a structure, a
  // structure of 8 bytes where 344 are needed, and no such property at all.
  struct Case {
    std::uint16_t id;
    std::size_t size;
    const char* error;
  } cases[] = {
      {1, 8, "Requested a structure from property that does not contain a structure"},
      {2, 8,
       "Size of requested structure _TAVSEN_EVENT_CREATE_PROCESS_PACKED_DATA is less then "
       "exists: sz=8"},
      {3, 4, "Raw pointer to structure is invalid"},
  };
  for (const auto& c : cases) {
    SensorEvent event(c.id, std::vector<std::uint8_t>(c.size, 1));
    // SensorEvent sets up an event of the sensor; provider and version are replaced so that TDH
    // decodes it with the manifest installed above.
    event.record.EventHeader.ProviderId =
        *platform::ParseGuid(std::string_view("3B1A0003-1111-4222-8333-444455556699"));
    event.record.EventHeader.EventDescriptor.Version = 0;
    etw::event e(event.record);
    etw::extractor x(e);
    try {
      CreateProcessHandler::ReadPackedData(x);
      // Without this line a reader that accepted the wrong form would let the test pass.
      ADD_FAILURE() << "no error for event " << c.id;
    } catch (const std::exception& error) {
      EXPECT_STREQ(error.what(), c.error);
    }
  }
}

TEST_F(CreateProcessHandlerTest, OtherEventIdsAreIgnoredWithoutALogLine) {
  const auto before = Log().lines().size();
  // Three bytes are no valid payload, and a payload that cannot be decoded leaves a failure line
  // in the log. No new line therefore means that the id is checked before anything is decoded.
  for (std::uint16_t id : {1002, 1003, 1006, 1009, 999, 2000}) Deliver(id, {1, 2, 3});
  EXPECT_EQ(Sent(), 0u);
  EXPECT_EQ(Log().lines().size(), before);
}

// ---- exit, handles, threads, tokens ----------------------------------------------------------

TEST_F(CreateProcessHandlerTest, ExitOfAKnownProcessOnly) {
  // An exit for a process that is not in the cache is dropped. The same unique id is reported
  // again below, after the process has been added.
  Deliver(1001, ExitPayload(1000, 0x1111, 5, T + 0x50));
  EXPECT_EQ(Sent(), 0u);
  auto p = Cached(1000, 0x1111, 500, L"C:\\a.exe");
  Deliver(1001, ExitPayload(1000, 0x1111, 0xC0000005, T + 0x50));
  const auto exits = context_.broker.Of<msg::ProcessExit>();
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0]->process(), p);
  EXPECT_EQ(exits[0]->exit_status(), 0xC0000005u);
  EXPECT_EQ(exits[0]->exit_time(), T + 0x50);
  // The stamp is the exit time in the payload, not the header's T + 0x100.
  EXPECT_EQ(exits[0]->TimeStamp(), T + 0x50 - kEpoch);
}

TEST_F(CreateProcessHandlerTest, LsassOpenedThrough1004ButNot1005) {
  // Uses the real system directory, since the process is recognised by its full path and not by
  // the file name alone.
  const std::wstring lsass = Expanded(L"%SystemRoot%\\System32\\lsass.exe");
  auto victim = Cached(600, 0x6000, 400, lsass);
  // An opening of lsass through event 1004 is reported even when the caller is unknown, with the
  // header's time as its stamp. It does not set the 0x4 mark on the victim.
  Deliver(1004, HandlePayload(900, 0x9000, 600, 0x6000, 0x1410, false), T + 0x200);
  const auto opens = context_.broker.Of<msg::OpenLsass>();
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0]->target(), victim);
  EXPECT_EQ(opens[0]->source(), nullptr);  // the caller is not cached
  EXPECT_EQ(opens[0]->desired_access(), 0x1410u);
  EXPECT_EQ(opens[0]->TimeStamp(), T + 0x200 - kEpoch);
  EXPECT_EQ(victim->dynamic_flags() & 0x4, 0u);

  context_.broker.Clear();
  Deliver(1005, HandlePayload(900, 0x9000, 600, 0x6000, 0x1410, true));
  EXPECT_EQ(Sent(), 0u);
  EXPECT_EQ(Log().Count("CreateSuspiciousProcessHandleNotify was skipped: CLLRUPID=0x9000"), 1u);
  auto caller = Cached(900, 0x9000, 1, L"C:\\x.exe");
  // Sent once more with the caller now in the cache: event 1005 still sends no message, but this
  // time the 0x4 mark is set. The attempt before was skipped because the caller was missing.
  Deliver(1005, HandlePayload(900, 0x9000, 600, 0x6000, 0x1410, true));
  EXPECT_EQ(Sent(), 0u);
  EXPECT_EQ(victim->dynamic_flags() & 0x4, 0x4u);
}

TEST_F(CreateProcessHandlerTest, SuspiciousHandleMarksAndExemptions) {
  const std::wstring root = Expanded(L"%SystemRoot%");
  // The victim's parent is always 400. A conhost is exempt only when it is a child of that same
  // parent, and it is known by its command line, as its path here is C:\c.exe. PcaSvc is known by
  // its command line too, csrss by its path.
  struct Case {
    const char* name;
    std::uint32_t caller_pid;
    std::uint32_t caller_parent;
    std::wstring caller_path;
    std::wstring caller_command;
    bool marked;
  } cases[] = {
      {"the victim's parent", 400, 1, L"C:\\p.exe", L"p", false},
      {"conhost sibling", 901, 400, L"C:\\c.exe", root + L"\\system32\\conhost.exe 0xffffffff",
       false},
      {"conhost sibling -ForceV1", 902, 400, L"C:\\c.exe",
       root + L"\\system32\\conhost.exe 0xffffffff -ForceV1", false},
      {"conhost of another parent", 903, 401, L"C:\\c.exe",
       root + L"\\system32\\conhost.exe 0xffffffff", true},
      {"PcaSvc", 904, 1, L"C:\\s.exe",
       root + L"\\system32\\svchost.exe -k LocalSystemNetworkRestricted -p -s PcaSvc", false},
      {"csrss", 905, 1, root + L"\\System32\\csrss.exe", L"csrss", false},
      {"any other", 906, 1, L"C:\\evil.exe", L"evil", true},
  };
  std::uint64_t upid = 0x6000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a new victim with its own unique id, because the mark stays on the process
    // object once it is set.
    auto victim = Cached(600, ++upid, 400, L"C:\\victim.exe");
    Cached(c.caller_pid, 0x9000 + c.caller_pid, c.caller_parent, c.caller_path, c.caller_command);
    // Remembers how long the log was, so that only lines written by this case are looked at.
    const auto before = Log().lines().size();
    Deliver(1004, HandlePayload(c.caller_pid, 0x9000 + c.caller_pid, 600, upid, 0x40, false));
    EXPECT_EQ((victim->dynamic_flags() & 0x4) != 0, c.marked);
    EXPECT_EQ(Sent(), 0u);
    if (!c.marked) {
      // An exemption is an ordinary outcome, so none of its log lines may have the level 200.
      for (std::size_t i = before; i < Log().lines().size(); ++i)
        EXPECT_NE(Log().lines()[i].rfind("200 ", 0), 0u) << Log().lines()[i];
    }
  }
}

TEST_F(CreateProcessHandlerTest, UnknownVictimOrTargetIsLoggedAndSkipped) {
  // Neither caller nor victim is cached, yet the line names the victim, so the victim is looked up
  // first.
  Deliver(1004, HandlePayload(900, 0x9000, 600, 0x6000, 0x40, false));
  Deliver(1007, ThreadPayload(900, 0x9000, 600, 0x6000));
  EXPECT_EQ(
      Log().Count(
          "200 CreateSuspiciousProcessHandleNotify was skipped: VCTMUPID=0x6000 was not found"),
      1u);
  EXPECT_EQ(Log().Count("200 CreateRemoteThreaNotify was skipped: TRGTUPID=0x6000 was not found"),
            1u);
  EXPECT_EQ(Sent(), 0u);
}

TEST_F(CreateProcessHandlerTest, RemoteThreadMarksUnlessFromTheParent) {
  auto target = Cached(600, 0x6000, 400, L"C:\\t.exe");
  // The caller's pid 400 is the target's parent, so the thread counts as ordinary start-up work
  // and leaves no mark.
  Deliver(1007, ThreadPayload(400, 0x4000, 600, 0x6000));
  EXPECT_EQ(target->dynamic_flags() & 0x2, 0u);
  // Pid 401 is not the parent and is not cached either. The mark is set all the same, unlike with
  // event 1005, where an unknown caller ends the handling.
  Deliver(1007, ThreadPayload(401, 0x4001, 600, 0x6000));
  EXPECT_EQ(target->dynamic_flags() & 0x2, 0x2u);
  EXPECT_EQ(Sent(), 0u);
}

TEST_F(CreateProcessHandlerTest, TokenChangeIsSentAlsoForAnUnknownProcess) {
  // Other events for an unknown process are dropped; a token change is sent with a null process,
  // and its info then carries the ids.
  Deliver(1008, TokenPayload(1000, 0x1111), T + 0x300);
  auto known = Cached(1001, 0x1112, 1, L"C:\\a.exe");
  Deliver(1008, TokenPayload(1001, 0x1112));
  const auto changes = context_.broker.Of<msg::ProcessTokenChanged>();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0]->process(), nullptr);
  EXPECT_EQ(changes[0]->TimeStamp(), T + 0x300 - kEpoch);
  const auto& info = changes[0]->info();
  EXPECT_EQ(info.process_id, 1000u);
  EXPECT_EQ(info.unique_process_id, 0x1111u);
  EXPECT_EQ(info.original_logon_session_id, 0x3E7u);
  EXPECT_EQ(info.new_logon_session_id, 0x3E5u);
  EXPECT_EQ(info.original_integrity_level, 0x2000u);
  EXPECT_EQ(info.new_integrity_level, 0x3000u);
  // The two privilege lists differ in length, 3 and 2 bytes, so a reader that mixed up their
  // lengths would be caught.
  EXPECT_EQ(info.original_token_privileges, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(info.new_token_privileges, (std::vector<std::uint8_t>{4, 5}));
  EXPECT_EQ(info.change_mask, 0x7u);
  EXPECT_EQ(changes[1]->process(), known);
}

TEST_F(CreateProcessHandlerTest, SensorEventNames) {
  EXPECT_STREQ(ToString(CreateProcessNotify), "CreateProcessNotify");
  // This spelling is also part of the log line for a skipped remote thread event, so the two tests
  // must agree on it.
  EXPECT_STREQ(ToString(CreateRemoteThreadNotify), "CreateRemoteThreaNotify");
  EXPECT_STREQ(ToString(ChangeFileCreationTimeNotify), "ChangeFileCreationTimeNotify");
  // 999 and 1018 lie outside the known ids; such a value gives a fixed text and not a null
  // pointer.
  EXPECT_STREQ(ToString(static_cast<SensorEventId>(999)), "Invalid Sensor Event");
  EXPECT_STREQ(ToString(static_cast<SensorEventId>(1018)), "Invalid Sensor Event");
}

}  // namespace
}  // namespace VELTA::BL::testing
