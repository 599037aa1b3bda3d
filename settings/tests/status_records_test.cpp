// Key tables of the product status and statistics records, checked by the
// harness, and the version rules their readers depend on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "extlib/cctool/include/cctool/serialization/errors.h"
#include "extlib/cctool/include/cctool/serialization/stl_dtree.h"
#include "settings/status/product_status.h"
#include "settings/testing/serialization_harness.h"

namespace VELTA::Settings {
namespace {

using namespace testing;  // NOLINT
using K = Kind;
namespace ser = cctool::Serialization;

constexpr auto kRecord = StructKind::Record;

// ---- checks through the in-memory tree and its binary image ----------------------------------
//
// The patch record names its keys "1" to "6", which no XML element can be
// called: the records that hold patches cross the control interface only as
// images of the in-memory tree, and are checked here in that form.

ser::ByteVector ImageOf(const ser::IContainer& container) {
  ser::ByteVector image;
  // A fatal assertion would not compile in a function that returns a value. When GetBinary fails,
  // the test is marked as failed and the caller still gets whatever the image holds.
  EXPECT_TRUE(ser::GetBinary(container, image, false));
  return image;
}

// The tree comes back as a shared pointer to a writable container, so a caller can change the
// version stamp with WriteVersionInfo before reading it.
template <class S>
std::shared_ptr<ser::IContainer> Written(const S& s) {
  auto root = ser::StlDTree::CreateContainer();
  Serialize(s, *root);
  return root;
}

template <class S>
ser::ByteVector ImageOf(const S& s) {
  // The dereferenced tree has static type IContainer, which fits both overloads equally well; the
  // non-template one wins the tie, so this call images the tree and does not recurse into the
  // template.
  return ImageOf(*Written(s));
}

// The stored value of one key, as bytes that compare equal exactly when the
// values are equal.
ser::ByteVector KeyImage(const ser::IContainer& written, const KeySpec& key) {
  const ser::Tag tag{key.id, key.name};
  auto holder = ser::StlDTree::CreateContainer();
  switch (key.kind) {
    case K::Record:
      // A child record is compared as a whole image, without the one-key holder that the plain
      // values use.
      return ImageOf(*written.GetContainer(tag));
    case K::RecordArray: {
      auto array = written.GetArray(tag);
      ser::ByteVector all;
      // Element images are joined in array order, so a changed element, a missing one or a swap of
      // two differing ones alters the result. An empty array gives no bytes, which are still
      // stored under the key.
      for (std::uint32_t i = 0; i < array->Size(); ++i) {
        auto element = ImageOf(*array->GetContainer(i));
        all.insert(all.end(), element.begin(), element.end());
      }
      holder->Put(tag, all);
      break;
    }
    // For plain values, the read and the write use the variable's C++ type, so the holder ends up
    // with a single key of exactly the kind named in the table. Its image can then be compared
    // with that of another tree.
    case K::Bool: {
      bool v = false;
      written.Get(tag, v);
      holder->Put(tag, v);
      break;
    }
    case K::Int32: {
      std::int32_t v = 0;
      written.Get(tag, v);
      holder->Put(tag, v);
      break;
    }
    case K::UInt32: {
      std::uint32_t v = 0;
      written.Get(tag, v);
      holder->Put(tag, v);
      break;
    }
    case K::Int64: {
      std::int64_t v = 0;
      written.Get(tag, v);
      holder->Put(tag, v);
      break;
    }
    case K::UInt64: {
      std::uint64_t v = 0;
      written.Get(tag, v);
      holder->Put(tag, v);
      break;
    }
    case K::WString: {
      std::wstring v;
      written.Get(tag, v);
      holder->Put(tag, v);
      break;
    }
    default:
      // A table row with another kind marks the test as failed instead of quietly comparing two
      // empty holders. A new kind in a table needs its own case above.
      ADD_FAILURE() << "kind not used by these records";
  }
  return ImageOf(*holder);
}

// The writer's version and keys: every key of the table with its kind and
// default, and no other id (the gaps of the tables stay unused).
template <class S>
void CheckImageWriter(const TableSpec& spec) {
  // The writer is checked on a default-constructed record, so the default column of the table
  // describes what the constructor leaves in each member.
  auto written = Written(S());
  const ser::VersionInfo version = ReadVersionInfo(*written);
  EXPECT_EQ(version.major, spec.major);
  EXPECT_EQ(version.minor, spec.minor);
  std::uint32_t highest = 0;
  for (const KeySpec& key : spec.keys) {
    SCOPED_TRACE(::testing::PrintToString(std::wstring(key.name)));
    highest = std::max(highest, key.id);
    const ser::Tag tag{key.id, key.name};
    // This assertion is fatal because the branches below fetch the key and use what they get.
    ASSERT_TRUE(written->Contains(tag));
    if (const auto* b = std::get_if<bool>(&key.value)) {
      // Starting from the opposite of the expected value means that a read which leaves the
      // variable untouched is noticed. The question mark in the text branch serves the same
      // purpose.
      bool v = !*b;
      written->Get(tag, v);
      EXPECT_EQ(v, *b);
    } else if (const auto* text = std::get_if<std::wstring>(&key.value)) {
      std::wstring v = L"?";
      written->Get(tag, v);
      EXPECT_EQ(v, *text);
    } else if (key.kind == K::RecordArray) {
      EXPECT_EQ(written->GetArray(tag)->Size(), 0u);
    } else if (key.kind == K::Record) {
      // Only a readable version stamp is required of a child here. Its keys are covered by the
      // test of the child's own type.
      EXPECT_NO_THROW(ReadVersionInfo(*written->GetContainer(tag)));
    } else {
      // Numbers: the kind must match exactly and the default is zero.
      EXPECT_EQ(KeyImage(*written, key), KeyImage(*Written(S()), key));
      // The expected image holds a zero of the exact integer type under the same tag. For
      // ProductInfo, key 3 is compared with a 32-bit unsigned zero and key 17, through the default
      // branch, with a 64-bit one.
      const ser::ByteVector zero = [&] {
        auto holder = ser::StlDTree::CreateContainer();
        const ser::Tag t{key.id, key.name};
        switch (key.kind) {
          case K::Int32:
            holder->Put(t, std::int32_t{0});
            break;
          case K::UInt32:
            holder->Put(t, std::uint32_t{0});
            break;
          case K::Int64:
            holder->Put(t, std::int64_t{0});
            break;
          default:
            holder->Put(t, std::uint64_t{0});
        }
        return ImageOf(*holder);
      }();
      EXPECT_EQ(KeyImage(*written, key), zero);
    }
  }
  // The scan covers the gaps as well as one id on either side of the table. For ProductInfo the
  // highest id is 19, so ids 0 to 20 are tried, and 0, 7 to 9, 13 to 15 and 20 must be absent.
  for (std::uint32_t id = 0; id <= highest + 1; ++id) {
    bool listed = false;
    for (const KeySpec& key : spec.keys) listed = listed || key.id == id;
    if (!listed) {
      EXPECT_FALSE(written->Contains(ser::Tag{id, L""})) << "unused key id " << id;
    }
  }
}

// Round trip through the image, the minor gates, refused majors and deep copies.
template <class S>
void CheckImageReader(const TableSpec& spec) {
  const S defaults;
  const S sample = Sample<S>();
  auto default_written = Written(defaults);
  auto sample_written = Written(sample);
  for (const KeySpec& key : spec.keys) {
    // The minor checks below tell a key that was read from one that was skipped by comparing
    // sample with default. A key with the same value in both would pass either way, so the sample
    // has to change each one.
    EXPECT_NE(KeyImage(*sample_written, key), KeyImage(*default_written, key))
        << "the sample does not change key " << ::testing::PrintToString(std::wstring(key.name));
  }
  for (std::uint16_t minor = 0; minor <= spec.minor; ++minor) {
    SCOPED_TRACE("minor " + std::to_string(minor));
    auto stored = Written(sample);
    // All keys stay in the tree and only the stamp goes down, so a skipped key is skipped because
    // of the minor and not because it is absent. For ProductAggregatedStatus at minor 2, keys 1 to
    // 4 must be read while 5 to 7 keep their defaults.
    WriteVersionInfo(*stored, {spec.major, minor});
    S read;
    Deserialize(read, *ser::StlDTree::CreateContainer(ImageOf(*stored)));
    // What was read is written out again so that KeyImage can compare it key by key, without this
    // template having to know the members of S.
    auto read_written = Written(read);
    for (const KeySpec& key : spec.keys) {
      const bool taken = minor >= key.since;
      EXPECT_EQ(KeyImage(*read_written, key),
                KeyImage(taken ? *sample_written : *default_written, key))
          << ::testing::PrintToString(std::wstring(key.name))
          << (taken ? " should be read" : " should keep its default");
    }
  }
  // The neighbours on both sides of the accepted major are tried: 0 and 2 for a record of major 1,
  // 1 and 3 for ProductInfo. The minor stays valid, so it cannot be the cause of the refusal.
  for (std::uint16_t major : {std::uint16_t(spec.major - 1), std::uint16_t(spec.major + 1)}) {
    SCOPED_TRACE("major " + std::to_string(major));
    auto stored = Written(sample);
    WriteVersionInfo(*stored, {major, spec.minor});
    S target;
    EXPECT_THROW(Deserialize(target, *stored), ser::IncompatibleVersionError);
    // A refused read must leave the destination untouched, which here means still equal to a
    // default-constructed record.
    EXPECT_EQ(ImageOf(target), ImageOf(defaults));
  }
  S copy(sample);
  // ProductInfo holds its patches through shared pointers, so a memberwise copy would point at the
  // same patch objects. Changing the copy and comparing the source with the image taken earlier
  // brings such sharing to light.
  Perturb(copy);
  EXPECT_EQ(ImageOf(sample), ImageOf(*sample_written)) << "a copy shares data with its source";
  // Without this check the previous one would prove nothing if Perturb had changed no stored
  // value.
  EXPECT_NE(ImageOf(copy), ImageOf(sample));
}

template <class S>
void RunImageChecks(const TableSpec& spec) {
  {
    SCOPED_TRACE("writer");
    // Each half runs in its own block, so the trace label ends with the block and a failure
    // message names the half it came from.
    CheckImageWriter<S>(spec);
  }
  {
    SCOPED_TRACE("reader");
    CheckImageReader<S>(spec);
  }
}

TableSpec IntegrationTable() {
  // The leading values are the struct kind, major and minor. Each row then gives the key id, its
  // name, its kind, the first minor that carries it and its default. Id 3 is left out on purpose:
  // ids are part of the stored format, so rows must not be renumbered to close a gap.
  return {kRecord,
          1,
          0,
          {{1, L"Connected", K::Bool, 0, false},
           {2, L"Enabled", K::Bool, 0, false},
           {4, L"Node", K::WString, 0, W(L"")},
           {5, L"Malfunctioned", K::Bool, 0, false},
           {6, L"IntegrationStarted", K::Bool, 0, false},
           {7, L"Installed", K::Bool, 0, false}}};
}

TEST(StatusRecords, IntegrationStatus) {
  RunAllChecks<IntegrationStatus>(IntegrationTable());
}

TEST(StatusRecords, IsolationStatus) {
  RunAllChecks<IsolationStatus>({kRecord,
                                 1,
                                 0,
                                 {{1, L"Enabled", K::Bool, 0, false},
                                  {3, L"Malfunctioned", K::Bool, 0, false},
                                  {4, L"Installed", K::Bool, 0, false}}});
}

TEST(StatusRecords, MdrStatus) {
  RunAllChecks<MdrStatus>({kRecord,
                           1,
                           0,
                           {{1, L"Enabled", K::Bool, 0, false},
                            {3, L"Node", K::WString, 0, W(L"")},
                            {4, L"Malfunctioned", K::Bool, 0, false},
                            {5, L"Installed", K::Bool, 0, false}}});
}

TEST(StatusRecords, EdrBrevaneStatus) {
  RunAllChecks<EdrBrevaneStatus>({kRecord,
                                  1,
                                  0,
                                  {{2, L"KillChainEnabled", K::Bool, 0, false},
                                   {3, L"TelemetryCollected", K::Bool, 0, false},
                                   {4, L"ComponentInstalled", K::Bool, 0, false},
                                   {5, L"Malfunctioned", K::Bool, 0, false}}});
}

TEST(StatusRecords, JorvStatus) {
  RunAllChecks<JorvStatus>({kRecord,
                            1,
                            0,
                            {{2, L"TelemetryCollected", K::Bool, 0, false},
                             {3, L"ComponentInstalled", K::Bool, 0, false},
                             {4, L"Malfunctioned", K::Bool, 0, false}}});
}

TEST(StatusRecords, Nelmor) {
  // Records that are or contain patches go through RunImageChecks, while the flat status records
  // above use the harness's RunAllChecks.
  RunImageChecks<Nelmor>({kRecord,
                          1,
                          0,
                          {{1, L"1", K::WString, 0, W(L"")},
                           {2, L"2", K::Int32, 0, ZeroI()},
                           {3, L"3", K::WString, 0, W(L"")},
                           {4, L"4", K::WString, 0, W(L"")},
                           {5, L"5", K::WString, 0, W(L"")},
                           {6, L"6", K::Int64, 0, ZeroI()}}});
}

TEST(StatusRecords, ProductInfoIsMajorTwo) {
  // The first number is the major, 2 here, so CheckImageReader expects stamps 1 and 3 to be
  // refused. The two patch lists are checked for zero elements by default, whatever their default
  // column says.
  RunImageChecks<ProductInfo>({kRecord,
                               2,
                               0,
                               {{1, L"Version", K::WString, 0, W(L"")},
                                {2, L"InstallDate", K::Int64, 0, ZeroI()},
                                {3, L"InstallLcid", K::UInt32, 0, Zero()},
                                {4, L"InstalledPlatform", K::WString, 0, W(L"")},
                                {5, L"InstalledPatches", K::RecordArray, 0, Zero()},
                                {6, L"AvailablePatches", K::RecordArray, 0, Zero()},
                                {10, L"InstallId", K::WString, 0, W(L"")},
                                {11, L"MachineId", K::WString, 0, W(L"")},
                                {12, L"SensorId", K::WString, 0, W(L"")},
                                {16, L"AvBasesDateTime", K::Int64, 0, ZeroI()},
                                {17, L"AvBasesRecordCount", K::UInt64, 0, Zero()},
                                {18, L"ModulesUpdateTime", K::Int64, 0, ZeroI()},
                                {19, L"BasesUpdateTime", K::Int64, 0, ZeroI()}}});
}

TEST(StatusRecords, ProductAggregatedStatus) {
  // The fourth column matters most here: the record grew from minor 0 to 4, and each child is read
  // only from the minor in its row onwards. A further child needs a new id, a raised minor and
  // that minor in its own row.
  RunImageChecks<ProductAggregatedStatus>({kRecord,
                                           1,
                                           4,
                                           {{1, L"SandboxStatus", K::Record, 0},
                                            {2, L"IsolationStatus", K::Record, 1},
                                            {3, L"ProductInfo", K::Record, 2},
                                            {4, L"EdrStatus", K::Record, 2},
                                            {5, L"MdrStatus", K::Record, 3},
                                            {6, L"EdrBrevaneStatus", K::Record, 3},
                                            {7, L"JorvStatus", K::Record, 4}}});
}

TableSpec StatisticsTable() {
  TableSpec spec{kRecord, 1, 0, {}};
  const wchar_t* const kinds[] = {L"AccountLogon",    L"CodeInjection",     L"ConsoleInput",
                                  L"FileChanged",     L"HttpRequest",       L"HttpResponse",
                                  L"ListenPort",      L"LoadImage",         L"NetworkConnection",
                                  L"ProcessCreation", L"ProcessExit",       L"ProcessTokenChnaged",
                                  L"ProductStart",    L"AllThreatDetected", L"WindowsEventLog",
                                  L"WindowsRegistry", L"WmiActivity"};
  std::uint32_t id = 1;
  // The seventeen kinds take ids 1 to 17 in array order, so the order of the names is part of the
  // expected format. The same array later yields the names of the totals.
  for (const wchar_t* kind : kinds) spec.keys.push_back({id++, kind, K::UInt32, 0, Zero()});
  spec.keys.push_back({18, L"Average", K::UInt32, 0, Zero()});
  spec.keys.push_back({19, L"Throttled", K::UInt32, 0, Zero()});
  // Key 21 is not used: the totals start at 20 and continue at 22.
  static std::vector<std::wstring> totals;
  totals.clear();
  // The rows take their names through c_str(), so the strings have to outlive this function, which
  // the static vector ensures until the next call clears it. It is filled completely before a
  // pointer is taken, because growth could move the strings.
  for (const wchar_t* kind : kinds) totals.push_back(std::wstring(L"Num") + kind);
  id = 20;
  for (const auto& total : totals) {
    spec.keys.push_back({id, total.c_str(), K::UInt64, 0, Zero()});
    // The first total gets 20, the second 22, and from there the id goes up by one, so the
    // seventeenth total ends at 37, just below NumSummary.
    id = id == 20 ? 22 : id + 1;
  }
  spec.keys.push_back({38, L"NumSummary", K::UInt64, 0, Zero()});
  spec.keys.push_back({39, L"NumThrottled", K::UInt64, 0, Zero()});
  spec.keys.push_back({40, L"StartTime", K::Int64, 0, ZeroI()});
  spec.keys.push_back({41, L"Duration", K::UInt64, 0, Zero()});
  spec.keys.push_back({42, L"OpenLsass", K::UInt32, 0, Zero()});
  spec.keys.push_back({43, L"NumOpenLsass", K::UInt64, 0, Zero()});
  spec.keys.push_back({44, L"ProcessBlocked", K::UInt32, 0, Zero()});
  spec.keys.push_back({45, L"NumProcessBlocked", K::UInt64, 0, Zero()});
  return spec;
}

TEST(StatusRecords, MessageBrokerStatistics) {
  const TableSpec spec = StatisticsTable();
  // The 44 rows are 17 kinds, Average and Throttled, 17 totals and 8 closing keys. The spot checks
  // below rely on that layout: index 19 is the first total, index 20 the first after the gap and
  // index 35 the last.
  ASSERT_EQ(spec.keys.size(), 44u);
  EXPECT_EQ(spec.keys[19].id, 20u);
  EXPECT_EQ(spec.keys[20].id, 22u);
  EXPECT_EQ(spec.keys[35].id, 37u);
  RunAllChecks<MessageBrokerStatistics>(spec);
}

TEST(StatusRecords, StatisticsNeverWriteKeyTwentyOne) {
  MessageBrokerStatistics stats;
  // Two neighbouring totals get different values, so the reads at ids 20 and 22 show which member
  // landed on which side of the unused id.
  stats.NumAccountLogon = 5;
  stats.NumCodeInjection = 6;
  Document doc(Backend::InMemory);
  Serialize(stats, doc.root());
  EXPECT_FALSE(doc.root().Contains(ser::Tag{21, L""}));
  std::uint64_t value = 0;
  doc.root().Get(ser::Tag{20, L"NumAccountLogon"}, value);
  EXPECT_EQ(value, 5u);
  doc.root().Get(ser::Tag{22, L"NumCodeInjection"}, value);
  EXPECT_EQ(value, 6u);
}

// A client reading the status of an older service: version 1.1 carries the
// sandbox and isolation parts only.
TEST(StatusRecords, OlderStatusKeepsTheNewerPartsAtTheirDefaults) {
  // Values are set in parts from both sides of the cut, so a newer part that was wrongly read
  // would show up as something other than its default.
  ProductAggregatedStatus status;
  status.SandboxStatus.Connected = true;
  status.SandboxStatus.Node = L"sandbox.example";
  status.IsolationStatus.Enabled = true;
  status.ProductInfo.Version = L"4.0.1";
  status.EdrStatus.Enabled = true;
  status.MdrStatus.Node = L"mdr";
  status.JorvStatus.ComponentInstalled = true;

  for (Backend backend : kAllBackends) {
    SCOPED_TRACE(BackendName(backend));
    Document doc(backend);
    Serialize(status, doc.root());
    // The document still holds the newer children; only its stamp says 1.1. The reader therefore
    // has to go by the minor, since ProductInfo and EdrStatus start at minor 2, MdrStatus at 3 and
    // JorvStatus at 4.
    WriteVersionInfo(doc.root(), {1, 1});
    ProductAggregatedStatus read;
    Deserialize(read, *doc.Reloaded());
    EXPECT_TRUE(read.SandboxStatus.Connected);
    EXPECT_EQ(read.SandboxStatus.Node, L"sandbox.example");
    EXPECT_TRUE(read.IsolationStatus.Enabled);
    EXPECT_EQ(read.ProductInfo.Version, L"");
    EXPECT_FALSE(read.EdrStatus.Enabled);
    EXPECT_EQ(read.MdrStatus.Node, L"");
    EXPECT_FALSE(read.JorvStatus.ComponentInstalled);
  }
}

TEST(StatusRecords, ProductInfoOfTheFirstLayoutIsRefused) {
  for (std::uint16_t major : {0, 1, 3}) {
    SCOPED_TRACE(major);
    ProductInfo info;
    info.Version = L"4.0";
    Document doc(Backend::InMemory);
    Serialize(info, doc.root());
    WriteVersionInfo(doc.root(), {major, 0});
    ProductInfo read;
    EXPECT_THROW(Deserialize(read, doc.root()), ser::IncompatibleVersionError);
    // The stored text is 4.0, so an empty Version shows that nothing was taken over before the
    // exception.
    EXPECT_EQ(read.Version, L"");
  }
}

// The status carries its ProductInfo child at major 2 while it is major 1
// itself; a status whose child was written by a first-layout writer is refused
// as a whole and the destination stays as it was.
TEST(StatusRecords, StatusWithFirstLayoutProductInfoIsRefused) {
  ProductAggregatedStatus status;
  status.SandboxStatus.Enabled = true;
  Document doc(Backend::InMemory);
  Serialize(status, doc.root());
  // Only the child's stamp is changed, through the container that GetContainer hands out, while
  // the status itself keeps an accepted version. The refusal can therefore come only from reading
  // the nested record.
  WriteVersionInfo(*doc.root().GetContainer(ser::Tag{3, L"ProductInfo"}), {1, 0});
  ProductAggregatedStatus read;
  EXPECT_THROW(Deserialize(read, doc.root()), ser::IncompatibleVersionError);
  // SandboxStatus has key 1 and ProductInfo key 3. A reader that filled the destination key by key
  // would already have set Enabled when the child is refused, so this check rules out a half-read
  // status.
  EXPECT_FALSE(read.SandboxStatus.Enabled);
}

TEST(StatusRecords, EmptyPatchListIsAnArrayOfNoElements) {
  ProductInfo info;
  Document doc(Backend::InMemory);
  Serialize(info, doc.root());
  EXPECT_EQ(doc.root().GetArray(ser::Tag{5, L"InstalledPatches"})->Size(), 0u);
  EXPECT_EQ(doc.root().GetArray(ser::Tag{6, L"AvailablePatches"})->Size(), 0u);

  ProductInfo read;
  // The destination already holds a patch, so the test fails if reading an empty array appends to
  // the old list or leaves it alone.
  read.InstalledPatches.push_back(std::make_shared<Nelmor>(L"{stale}"));
  Deserialize(read, *doc.Reloaded());
  EXPECT_TRUE(read.InstalledPatches.empty());
}

TEST(StatusRecords, PatchListsKeepTheirOrder) {
  ProductInfo info;
  // The codes are deliberately not in alphabetical order, so a writer or reader that sorted the
  // patches would be caught by the index checks below.
  for (const wchar_t* code : {L"{b}", L"{a}", L"{c}"}) {
    auto patch = std::make_shared<Nelmor>(code);
    patch->State = kPatchStateInstalled;
    info.InstalledPatches.push_back(patch);
  }
  info.AvailablePatches.push_back(std::make_shared<Nelmor>(L"{next}"));
  Document doc(Backend::InMemoryImage);
  Serialize(info, doc.root());
  ProductInfo read;
  Deserialize(read, *doc.Reloaded());
  ASSERT_EQ(read.InstalledPatches.size(), 3u);
  EXPECT_EQ(read.InstalledPatches[0]->PatchCode, L"{b}");
  EXPECT_EQ(read.InstalledPatches[1]->PatchCode, L"{a}");
  EXPECT_EQ(read.InstalledPatches[2]->PatchCode, L"{c}");
  EXPECT_EQ(read.InstalledPatches[2]->State, kPatchStateInstalled);
  ASSERT_EQ(read.AvailablePatches.size(), 1u);
  EXPECT_EQ(read.AvailablePatches[0]->PatchCode, L"{next}");
}

}  // namespace
}  // namespace VELTA::Settings

namespace VELTA::Settings {
namespace {

using namespace testing;  // NOLINT
namespace ser = cctool::Serialization;

// The bytes of a golden file: hexadecimal digits; '#' starts a comment line.
ser::ByteVector GoldenImage(const std::string& name) {
  const std::string text = ReadTestData(name);
  std::string digits;
  bool comment = false;
  for (char c : text) {
    // A comment lasts until the end of its line, even when the mark follows digits. Letters such
    // as a to f inside a comment would otherwise be taken for data.
    if (c == '\n') comment = false;
    if (c == '#') comment = true;
    // Anything that is not a hexadecimal digit is dropped, so spaces and line breaks can group the
    // bytes freely. The cast is needed because isxdigit is undefined for negative char values.
    if (!comment && std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  }
  ser::ByteVector bytes;
  // Two digits make one byte: the text "0A 1f" becomes the digits 0A1f and then the bytes 10 and
  // 31. A single digit left at the end is ignored.
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return bytes;
}

TEST(StatusRecordImages, IsolationStatusMatchesTheHandWrittenBytes) {
  IsolationStatus status;
  status.Enabled = true;
  status.Installed = true;
  const ser::ByteVector golden = GoldenImage("isolation_status.hex");
  ASSERT_FALSE(golden.empty());
  // A round trip alone would still pass if writer and reader changed in the same way. Fixed bytes
  // pin the format itself, and the read below starts from those bytes and not from the writer's
  // output.
  EXPECT_EQ(ImageOf(status), golden);

  IsolationStatus read;
  Deserialize(read, *ser::StlDTree::CreateContainer(golden));
  EXPECT_TRUE(read.Enabled);
  EXPECT_FALSE(read.Malfunctioned);
  EXPECT_TRUE(read.Installed);
}

TEST(StatusRecordImages, PatchRecordMatchesTheHandWrittenBytes) {
  Nelmor patch(L"{A}");
  patch.State = kPatchStateInstalled;
  patch.DisplayName = L"Fix";
  patch.InstallDate = 20240131;
  const ser::ByteVector golden = GoldenImage("nelmor.hex");
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(ImageOf(patch), golden);

  Nelmor read;
  Deserialize(read, *ser::StlDTree::CreateContainer(golden));
  EXPECT_EQ(read.PatchCode, L"{A}");
  // The record was written with the named constant but is compared with a plain 2 here, so
  // changing the constant's value, and with it the stored format, makes this test fail.
  EXPECT_EQ(read.State, 2);
  EXPECT_EQ(read.DisplayName, L"Fix");
  EXPECT_EQ(read.InstallDate, 20240131);
}

}  // namespace
}  // namespace VELTA::Settings
