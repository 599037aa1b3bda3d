#include <gtest/gtest.h>

#include "extlib/cctool/include/cctool/serialization/stl_dtree.h"
#include "settings/serialization/conventions.h"
#include "settings/settings_ser/network_isolation.h"

namespace VELTA::Settings {
namespace {

const Tag kField{1, L"Field"};

std::shared_ptr<IContainer> NewContainer() {
  return cctool::Serialization::StlDTree::CreateContainer();
}

TEST(FieldReaders, FullFormNeedsTheWholeTriple) {
  struct Case {
    const char* name;
    std::function<void(IContainer&)> store;
    bool reads;
  };
  const Case cases[] = {
      {"triple",
       [](IContainer& c) {
         auto a = c.CreateArray(kField, 3);
         a->Put(0, std::wstring(L"local"));
         a->Put(1, std::wstring(L"enforced"));
         a->Put(2, true);
       },
       true},
      {"bare value", [](IContainer& c) { c.Put(kField, std::wstring(L"local")); }, false},
      {"two elements",
       [](IContainer& c) {
         auto a = c.CreateArray(kField, 2);
         a->Put(0, std::wstring(L"local"));
         a->Put(1, std::wstring(L"enforced"));
       },
       false},
      {"missing", [](IContainer&) {}, false},
  };
  for (const auto& c : cases) {
    auto container = NewContainer();
    c.store(*container);
    LockableValue<std::wstring> field(L"before");
    if (c.reads) {
      DeserializeLockableField(*container, kField, field);
      EXPECT_EQ(field.Local, L"local");
      EXPECT_EQ(field.Enforced, L"enforced");
      EXPECT_TRUE(field.Locked);
    } else {
      EXPECT_ANY_THROW(DeserializeLockableField(*container, kField, field)) << c.name;
      // A failed read leaves the whole field as it was.
      EXPECT_EQ(field.Local, L"before") << c.name;
    }
  }
}

TEST(FieldReaders, PlainFormClearsTheLock) {
  auto container = NewContainer();
  container->Put(kField, std::wstring(L"value"));
  LockableValue<std::wstring> field;
  field.Enforced = L"old enforced";
  field.Locked = true;
  DeserializePlainField(*container, kField, field);
  EXPECT_EQ(field.Local, L"value");
  EXPECT_TRUE(field.Enforced.empty());
  EXPECT_FALSE(field.Locked);
}

TEST(FieldReaders, PolicyFieldOptionalEntries) {
  auto container = NewContainer();
  auto wrapper = container->CreateContainer(kField);
  auto value = wrapper->CreateArray(kPolicyValueTag, 2);
  value->Put(0, std::uint32_t{5});
  value->Put(1, true);
  wrapper->Put(kPolicyMandatoryTag, std::wstring(L"not a bool"));
  PolicyValue<std::uint32_t> field;
  field.Mandatory = true;
  DeserializePolicyField(*container, kField, field);
  EXPECT_EQ(field.Value, 5u);
  EXPECT_TRUE(field.KeepLocal);
  EXPECT_FALSE(field.Mandatory);
  EXPECT_FALSE(field.ValueLocked);
  EXPECT_TRUE(field.LockPolicy.empty());

  auto without_value = NewContainer();
  without_value->CreateContainer(kField)->Put(kPolicyMandatoryTag, true);
  EXPECT_ANY_THROW(DeserializePolicyField(*without_value, kField, field));
}

TEST(FieldReaders, PolicyValueOfANestedRecord) {
  auto container = NewContainer();
  SerializePolicyValue(*container, kField, PortRange(10, 20));
  PortRange read;
  DeserializePolicyValue(*container, kField, read);
  EXPECT_EQ(read.MinPort, 10u);
  EXPECT_EQ(read.MaxPort, 20u);
}

}  // namespace
}  // namespace VELTA::Settings
