#include "settings/serialization/conventions.h"

#include <gtest/gtest.h>

#include <optional>

#include "extlib/cctool/include/cctool/serialization/errors.h"
#include "extlib/cctool/include/cctool/serialization/stl_dtree.h"
#include "extlib/cctool/include/cctool/serialization/xml_container.h"
#include "platform/xml/dom.h"
#include "settings/serialization/base_settings.h"

namespace VELTA::Settings {
namespace {

namespace ser = cctool::Serialization;

struct Item {
  std::wstring Name;
  std::uint32_t Size = 3;
};

struct Section {
  LockableValue<std::wstring> Text{L"local"};
  LockableValue<RecordList<Item>> Items;
  BaseSettings Header;
};

struct Policy {
  PolicyValue<std::wstring> Text{L"policy"};
  PolicyValue<RecordList<Item>> Items;
  BasePolicy Header;
};

// One record held as a lockable field and as a policy field.
struct RecordSection {
  LockableValue<Item> One;
  LockableValue<std::wstring> Text{L"local"};
};
struct RecordPolicy {
  PolicyValue<Item> One;
  PolicyValue<std::wstring> Text{L"policy"};
};

// A switch whose key a stored section may leave out.
struct Switches {
  LockableValue<bool> On{true};
  LockableValue<std::wstring> Text{L"local"};
};

}  // namespace

template <>
struct Schema<Switches> : SchemaDefaults {
  static constexpr std::uint16_t kMinor = 0;
  static constexpr auto Fields() {
    return std::tuple{MakeOptionalField(1, L"On", 0, &Switches::On),
                      MakeField(2, L"Text", 0, &Switches::Text)};
  }
};

template <>
struct Schema<Item> : SchemaDefaults {
  static constexpr std::uint16_t kMinor = 1;
  static constexpr auto Fields() {
    return std::tuple{MakeField(1, L"Name", 0, &Item::Name), MakeField(2, L"Size", 1, &Item::Size)};
  }
};
template <>
struct Schema<Section> : SchemaDefaults {
  static constexpr std::uint16_t kMinor = 0;
  static constexpr auto Fields() {
    return std::tuple{MakeField(1, L"Text", 0, &Section::Text),
                      MakeField(2, L"Items", 0, &Section::Items),
                      MakeField(3, L"BaseSettings", 0, &Section::Header)};
  }
};
template <>
struct Schema<RecordSection> : SchemaDefaults {
  static constexpr std::uint16_t kMinor = 0;
  static constexpr auto Fields() {
    return std::tuple{MakeField(1, L"One", 0, &RecordSection::One),
                      MakeField(2, L"Text", 0, &RecordSection::Text)};
  }
};
template <>
struct Schema<RecordPolicy> : SchemaDefaults {
  static constexpr std::uint16_t kMinor = 0;
  static constexpr SerializerFamily kFamily = SerializerFamily::Policy;
  static constexpr auto Fields() {
    return std::tuple{MakeField(1, L"One", 0, &RecordPolicy::One),
                      MakeField(2, L"Text", 0, &RecordPolicy::Text)};
  }
};
template <>
struct Schema<Policy> : SchemaDefaults {
  static constexpr std::uint16_t kMinor = 0;
  static constexpr SerializerFamily kFamily = SerializerFamily::Policy;
  static constexpr auto Fields() {
    return std::tuple{MakeField(1, L"Text", 0, &Policy::Text),
                      MakeField(2, L"Items", 0, &Policy::Items),
                      MakeField(3, L"BaseSettings", 0, &Policy::Header)};
  }
};

namespace {

constexpr Tag kText{1, L"Text"};
constexpr Tag kItems{2, L"Items"};
constexpr Tag kHeader{3, L"BaseSettings"};
constexpr Tag kRevision{1, L"Revision"};

Section LockedSection() {
  Section s;
  s.Text.Enforced = L"enforced";
  s.Text.Locked = true;
  s.Items.Local.push_back(std::make_shared<Item>(Item{L"one", 1}));
  s.Header.Revision.Local = 7;
  return s;
}

std::wstring TextAt(const ser::IArray& a, std::uint32_t i) {
  std::wstring v;
  a.Get(i, v);
  return v;
}

TEST(Conventions, LockedFieldInEachForm) {
  const Section s = LockedSection();

  auto full = ser::StlDTree::CreateContainer();
  SerializeFull(s, *full);
  auto triple = full->GetArray(kText);
  ASSERT_EQ(triple->Size(), 3u);
  EXPECT_EQ(TextAt(*triple, 0), L"local");
  EXPECT_EQ(TextAt(*triple, 1), L"enforced");
  bool locked = false;
  triple->Get(2, locked);
  EXPECT_TRUE(locked);

  auto effective = ser::StlDTree::CreateContainer();
  SerializeEffective(s, *effective);
  triple = effective->GetArray(kText);
  EXPECT_EQ(TextAt(*triple, 0), L"enforced");
  EXPECT_EQ(TextAt(*triple, 1), L"enforced");

  auto plain = ser::StlDTree::CreateContainer();
  Serialize(s, *plain);
  std::wstring text;
  plain->Get(kText, text);
  EXPECT_EQ(text, L"local");
  Section back = s;
  Deserialize(back, *plain);
  EXPECT_EQ(back.Text.Local, L"local");
  EXPECT_EQ(back.Text.Enforced, L"");
  EXPECT_FALSE(back.Text.Locked);
  EXPECT_EQ(back.Header.Revision.Local, 7u);
}

TEST(Conventions, EffectiveFormWritesRevisionZeroUnlocked) {
  Section s = LockedSection();
  s.Header.Revision.Enforced = 9;
  s.Header.Revision.Locked = true;
  auto c = ser::StlDTree::CreateContainer();
  SerializeEffective(s, *c);
  auto triple = c->GetContainer(kHeader)->GetArray(kRevision);
  std::uint64_t local = 1, enforced = 1;
  bool locked = true;
  triple->Get(0, local);
  triple->Get(1, enforced);
  triple->Get(2, locked);
  EXPECT_EQ(local, 0u);
  EXPECT_EQ(enforced, 0u);
  EXPECT_FALSE(locked);
}

TEST(Conventions, PolicyWrapperEntriesAreOptionalExceptTheValue) {
  auto c = ser::StlDTree::CreateContainer();
  WritePolicyVersionInfo(*c, {1, 0});
  auto text = c->CreateContainer(kText);
  auto value = text->CreateArray(kPolicyValueTag, 2);
  value->Put(0, std::wstring(L"v"));
  value->Put(1, true);
  text->Put(kPolicyValueLockedTag, true);
  text->Put(kPolicyLockGroupTag, std::uint32_t{5});  // wrong kind: read as empty
  auto items = c->CreateContainer(kItems);
  auto items_value = items->CreateArray(kPolicyValueTag, 2);
  items_value->CreateArray(0, 0);
  items_value->Put(1, false);
  items->Put(kPolicyMandatoryTag, true);
  auto header = c->CreateContainer(kHeader);
  auto revision = header->CreateContainer(kPolicyValueTag);
  WritePolicyVersionInfo(*revision, {1, 0});
  auto rev = revision->CreateContainer(kRevision)->CreateArray(kPolicyValueTag, 2);
  rev->Put(0, std::uint64_t{4});
  rev->Put(1, false);

  Policy p;
  p.Text.Mandatory = true;
  p.Text.LockGroup = L"old";
  DeserializePolicy(p, *c);
  EXPECT_EQ(p.Text.Value, L"v");
  EXPECT_TRUE(p.Text.KeepLocal);
  EXPECT_FALSE(p.Text.Mandatory);
  EXPECT_TRUE(p.Text.ValueLocked);
  EXPECT_EQ(p.Text.LockGroup, L"");
  EXPECT_TRUE(p.Items.Mandatory);
  EXPECT_EQ(p.Header.Revision.Value, 4u);

  value = text->CreateArray(kPolicyValueTag, 1);
  value->Put(0, std::wstring(L"short"));
  const Policy before = p;
  EXPECT_THROW(DeserializePolicy(p, *c), ser::InvalidDataError);
  EXPECT_EQ(p.Text.Value, before.Text.Value);
}

TEST(Conventions, MajorsBelowAndAboveAreRefusedFromDistinctPlaces) {
  auto refuse = [](std::uint16_t major) {
    auto c = ser::StlDTree::CreateContainer();
    Serialize(Section(), *c);
    WriteVersionInfo(*c, {major, 0});
    Section s;
    try {
      Deserialize(s, *c);
    } catch (const ser::IncompatibleVersionError& e) {
      EXPECT_STREQ(e.context()->file(), "settings_ser.h");
      return e.context()->line();
    }
    ADD_FAILURE() << "major " << major << " was read";
    return 0;
  };
  EXPECT_NE(refuse(0), refuse(2));
}

TEST(Conventions, FailedReadLeavesTheDestinationUntouched) {
  auto c = ser::StlDTree::CreateContainer();
  Section source = LockedSection();
  source.Items.Local.push_back(std::make_shared<Item>(Item{L"two", 2}));
  Serialize(source, *c);
  // The second item becomes unreadable after the section's text was read.
  c->GetArray(kItems)->CreateContainer(1)->PutVersion(VersionInfoTag, {2, 0});
  Section target;
  target.Text.Local = L"kept";
  EXPECT_THROW(Deserialize(target, *c), ser::IncompatibleVersionError);
  EXPECT_EQ(target.Text.Local, L"kept");
  EXPECT_TRUE(target.Items.Local.empty());
}

// An optional key left out keeps the value held; a stored value, false
// included, is read; a key that is not optional is still required.
TEST(Conventions, AnAbsentOptionalKeyKeepsTheValueHeld) {
  constexpr Tag kOn{1, L"On"};
  constexpr Tag kSwitchText{2, L"Text"};
  struct Case {
    const char* name;
    std::optional<bool> stored;
    bool text_stored;
    bool read;  // false: the read fails
    bool on;
  } cases[] = {
      {"left out", std::nullopt, true, true, true},
      {"stored off", false, true, true, false},
      {"stored on", true, true, true, true},
      {"required key left out", false, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto container = ser::StlDTree::CreateContainer();
    WriteVersionInfo(*container, {1, 0});
    if (c.stored) container->Put(kOn, *c.stored);
    if (c.text_stored) container->Put(kSwitchText, std::wstring(L"stored"));
    Switches target;
    if (c.read) {
      ASSERT_NO_THROW(Deserialize(target, *container));
      EXPECT_EQ(target.Text.Local, L"stored");
    } else {
      EXPECT_ANY_THROW(Deserialize(target, *container));
    }
    EXPECT_EQ(target.On.Get(), c.on);
  }
  // What is written always carries the key.
  auto written = ser::StlDTree::CreateContainer();
  Switches off;
  off.On.Local = false;
  Serialize(off, *written);
  Switches back;
  Deserialize(back, *written);
  EXPECT_FALSE(back.On.Get());
}

TEST(Conventions, FieldsNewerThanTheStoredMinorKeepTheirValue) {
  auto c = ser::StlDTree::CreateContainer();
  Serialize(Item{L"n", 9}, *c);
  WriteVersionInfo(*c, {1, 0});
  Item item{L"x", 42};
  Deserialize(item, *c);
  EXPECT_EQ(item.Name, L"n");
  EXPECT_EQ(item.Size, 42u);
}

// Read from the file form: a record held in a field keeps the members its
// stored minor lacks, while every other field and member is replaced whole.
TEST(Conventions, RecordFieldsInFilesKeepWhatTheirStoredMinorLacks) {
  // Each root is the document element of a document of its own; the
  // element's handle keeps the document alive.
  const auto root_of = [](const wchar_t* name) {
    const auto document = platform::xml::Document::Create();
    auto element = document->CreateElement(name);
    document->SetDocumentElement(element);
    return ser::Xml::CreateContainer(element);
  };
  const Tag one{1, L"One"};

  RecordSection section;
  section.One.Local = Item{L"n", 9};
  section.Text.Local = L"stored";
  auto plain = root_of(L"Section");
  Serialize(section, *plain);
  plain->GetContainer(one)->PutVersion(VersionInfoTag, {1, 0});
  RecordSection target;
  target.One.Local = Item{L"x", 42};
  target.One.Enforced = Item{L"e", 1};
  target.One.Locked = true;
  target.Text.Enforced = L"stale";
  Deserialize(target, *plain);
  EXPECT_EQ(target.One.Local.Name, L"n");
  EXPECT_EQ(target.One.Local.Size, 42u);
  EXPECT_EQ(target.One.Enforced.Name, L"");
  EXPECT_FALSE(target.One.Locked);
  EXPECT_EQ(target.Text.Local, L"stored");
  EXPECT_EQ(target.Text.Enforced, L"");

  RecordPolicy policy;
  policy.One.Value = Item{L"n", 9};
  policy.One.Mandatory = true;
  policy.Text.Value = L"stored";
  auto wrapped = root_of(L"Section");
  SerializePolicy(policy, *wrapped);
  WritePolicyVersionInfo(*wrapped->GetContainer(one)->GetArray(kPolicyValueTag)->GetContainer(0),
                         {1, 0});
  wrapped->GetContainer(one)->Put(kPolicyLockGroupTag, std::wstring(L"group"));
  RecordPolicy read;
  read.One.Value = Item{L"x", 42};
  read.One.LockPolicy = L"stale";
  read.Text.KeepLocal = true;
  read.Text.ValueLocked = true;
  DeserializePolicy(read, *wrapped);
  EXPECT_EQ(read.One.Value.Name, L"n");
  EXPECT_EQ(read.One.Value.Size, 42u);
  EXPECT_TRUE(read.One.Mandatory);
  EXPECT_EQ(read.One.LockPolicy, L"");
  EXPECT_EQ(read.One.LockGroup, L"group");
  EXPECT_EQ(read.Text.Value, L"stored");
  EXPECT_FALSE(read.Text.KeepLocal);
  EXPECT_FALSE(read.Text.ValueLocked);
}

TEST(Conventions, ApplyPolicyField) {
  struct Case {
    bool mandatory, keep_local;
    std::wstring enforced;
    bool locked;
  };
  for (const Case& c : {Case{true, false, L"policy", true}, Case{true, true, L"local", true},
                        Case{false, false, L"before", false}}) {
    LockableValue<std::wstring> field{L"local"};
    field.Enforced = L"before";
    field.Locked = true;
    PolicyValue<std::wstring> policy{L"policy"};
    policy.Mandatory = c.mandatory;
    policy.KeepLocal = c.keep_local;
    ApplyPolicyField(field, policy);
    EXPECT_EQ(field.Enforced, c.enforced);
    EXPECT_EQ(field.Locked, c.locked);
    EXPECT_EQ(field.Local, L"local");
  }
}

TEST(Conventions, RecordListCopiesAreDeep) {
  RecordList<Item> a{std::make_shared<Item>(Item{L"a", 1})};
  RecordList<Item> b = a;
  b[0]->Name = L"changed";
  EXPECT_EQ(a[0]->Name, L"a");
  Section s = LockedSection();
  Section copy = s;
  copy.Items.Local[0]->Size = 99;
  EXPECT_EQ(s.Items.Local[0]->Size, 1u);
}

// Copies of long lists place their records in shared slabs: every record must
// still be its own copy, empty entries stay empty, and a record taken out of
// a copy stays valid after the copy is gone.
TEST(Conventions, LongRecordListCopiesKeepEveryRecordApart) {
  const std::size_t count = 2 * detail::RecordSlab<Item>::kCapacity + 3;
  RecordList<Item> source;
  for (std::size_t i = 0; i < count; ++i) {
    source.push_back(i % 97 == 5 ? nullptr
                                 : std::make_shared<Item>(
                                       Item{L"record " + std::to_wstring(i), std::uint32_t(i)}));
  }
  std::shared_ptr<Item> kept;
  {
    RecordList<Item> copy = source;
    RecordList<Item> again;
    again = copy;
    ASSERT_EQ(copy.size(), count);
    for (std::size_t i = 0; i < count; ++i) {
      if (!source[i]) {
        EXPECT_FALSE(copy[i]) << i;
        EXPECT_FALSE(again[i]) << i;
        continue;
      }
      ASSERT_TRUE(copy[i] && again[i]) << i;
      EXPECT_NE(copy[i].get(), source[i].get());
      EXPECT_NE(again[i].get(), copy[i].get());
      EXPECT_EQ(copy[i]->Name, source[i]->Name);
      EXPECT_EQ(again[i]->Size, i);
      copy[i]->Name = L"changed";
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (!source[i]) continue;
      EXPECT_EQ(source[i]->Name, L"record " + std::to_wstring(i));
      EXPECT_EQ(again[i]->Name, L"record " + std::to_wstring(i));
    }
    std::size_t last = count - 1;
    while (!copy[last]) --last;
    kept = copy[last];
    EXPECT_EQ(kept->Size, last);
  }
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Name, L"changed");
}

TEST(Conventions, TaskHeaderGatesAutoGenerated) {
  TaskBaseSettings header;
  header.Timestamp = 100;
  header.AutoGenerated = true;
  auto c = ser::StlDTree::CreateContainer();
  Serialize(header, *c);
  WriteVersionInfo(*c, {1, 0});
  TaskBaseSettings back;
  Deserialize(back, *c);
  EXPECT_EQ(back.Timestamp, 100);
  EXPECT_FALSE(back.AutoGenerated);
  auto v = ser::StlDTree::CreateContainer();
  v->PutVersion(VersionInfoTag, {2, 0});
  try {
    Deserialize(back, *v);
    FAIL();
  } catch (const ser::IncompatibleVersionError& e) {
    EXPECT_STREQ(e.context()->file(), "tasks_ser.h");
  }
}

}  // namespace
}  // namespace VELTA::Settings
