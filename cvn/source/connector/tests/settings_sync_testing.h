// Helpers of the settings synchroniser tests: reading the network agent's
// parameter containers by name and type, and the main service's BLOBs.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "connector/connector.h"
#include "connector/facade.h"
#include "connector/section_bridges.h"
#include "cvn/source/connector/tests/connector_testing.h"
#include "extlib/cctool/include/cctool/serialization/stl_dtree.h"
#include "ipcclient/testing/scripted_control_server.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/text.h"
#include "platform/mgmtsdk/qvpar.h"

namespace VELTA::CVN::testing {

using Facade::ParamsPtr;
using Facade::ValuePtr;

inline ParamsPtr NewSyncParams() {
  ParamsPtr params;
  QVPAR_CreateParams(params.out());
  return params;
}

// The value under the name, checked for its SDK type code.
inline ValuePtr ValueOf(const QVPAR::Params* params, const wchar_t* name, QVPAR::ValueType type) {
  ValuePtr value;
  EXPECT_TRUE(params->FindValue(name, value.out())) << "no value " << platform::WideToUtf8(name);
  if (value) {
    EXPECT_EQ(value->GetType(), type) << "type of " << platform::WideToUtf8(name);
  }
  return value;
}

inline long IntOf(const QVPAR::Params* params, const wchar_t* name) {
  auto value = ValueOf(params, name, QVPAR::INT_T);
  return value && value->GetType() == QVPAR::INT_T
             ? static_cast<QVPAR::IntValue*>(value.get())->GetValue()
             : -1;
}
inline std::int64_t LongOf(const QVPAR::Params* params, const wchar_t* name) {
  auto value = ValueOf(params, name, QVPAR::LONG_T);
  return value && value->GetType() == QVPAR::LONG_T
             ? static_cast<QVPAR::LongValue*>(value.get())->GetValue()
             : -1;
}
inline bool BoolOf(const QVPAR::Params* params, const wchar_t* name) {
  auto value = ValueOf(params, name, QVPAR::BOOL_T);
  return value && value->GetType() == QVPAR::BOOL_T &&
         static_cast<QVPAR::BoolValue*>(value.get())->GetValue();
}
inline std::wstring TextOf(const QVPAR::Params* params, const wchar_t* name) {
  auto value = ValueOf(params, name, QVPAR::STRING_T);
  return value && value->GetType() == QVPAR::STRING_T
             ? std::wstring(static_cast<QVPAR::StringValue*>(value.get())->GetValue())
             : std::wstring(L"<none>");
}
inline ParamsPtr ChildOf(const QVPAR::Params* params, const wchar_t* name) {
  auto value = ValueOf(params, name, QVPAR::PARAMS_T);
  if (!value || value->GetType() != QVPAR::PARAMS_T) return ParamsPtr();
  return ParamsPtr(static_cast<QVPAR::ParamsValue*>(value.get())->GetValue());
}
// The two integers of "__VersionInfo".
inline std::vector<long> VersionOf(const QVPAR::Params* params) {
  auto value = ValueOf(params, L"__VersionInfo", QVPAR::ARRAY_T);
  std::vector<long> version;
  if (!value || value->GetType() != QVPAR::ARRAY_T) return version;
  auto* array = static_cast<QVPAR::ArrayValue*>(value.get());
  for (std::size_t i = 0; i < array->GetSize(); ++i) {
    ValuePtr element;
    array->GetAt(i, element.out());
    EXPECT_EQ(element->GetType(), QVPAR::INT_T);
    version.push_back(static_cast<QVPAR::IntValue*>(element.get())->GetValue());
  }
  return version;
}

inline void SetInt(QVPAR::Params* params, const wchar_t* name, long number) {
  QVSTD::AutoPtr<QVPAR::IntValue> value;
  QVPAR::CreateValue(number, value.out());
  params->SetValue(name, value.get());
}
inline void SetText(QVPAR::Params* params, const wchar_t* name, const wchar_t* text) {
  QVSTD::AutoPtr<QVPAR::StringValue> value;
  QVPAR::CreateValue(text, value.out());
  params->SetValue(name, value.get());
}
inline void SetVersion(QVPAR::Params* params, long major, long minor) {
  QVSTD::AutoPtr<QVPAR::ValuesFactory> factory;
  QVPAR_CreateValuesFactory(factory.out());
  QVSTD::AutoPtr<QVPAR::ArrayValue> array;
  factory->MakeArrayValue(array.out());
  array->SetSize(2);
  for (std::size_t i = 0; i < 2; ++i) {
    QVSTD::AutoPtr<QVPAR::IntValue> part;
    QVPAR::CreateValue(i == 0 ? major : minor, part.out());
    array->SetAt(i, part.get());
  }
  params->SetValue(L"__VersionInfo", array.get());
}

// The structure in the full form, as the main service answers procedure 24.
template <class S>
std::vector<std::uint8_t> FullBlob(const S& s) {
  auto container = cctool::Serialization::StlDTree::CreateContainer();
  Settings::SerializeFull(s, *container);
  std::vector<std::uint8_t> bytes;
  EXPECT_TRUE(cctool::Serialization::GetBinary(*container, bytes, false));
  return bytes;
}
template <class S>
S FromFullBlob(const std::vector<std::uint8_t>& bytes) {
  S s;
  Settings::DeserializeFull(s, *cctool::Serialization::StlDTree::CreateContainer(bytes));
  return s;
}

// The main service's policy store in memory: 502 for a section without a
// policy; `refuse` answers every read with that code instead, `refuse_write`
// every write.
class StoredPolicies : public Facade::PolicyManager {
 public:
  std::int16_t GetPolicy(std::int32_t section, Facade::Blob& policy) override {
    if (refuse != 0) return refuse;
    auto found = sections.find(section);
    if (found == sections.end()) return 502;
    policy = found->second;
    return 0;
  }
  std::int16_t SetPolicy(std::int32_t section, const Facade::Blob& policy) override {
    if (refuse_write != 0) return refuse_write;
    sections[section] = policy;
    ++writes;
    return 0;
  }
  std::int16_t RemovePolicy(std::int32_t section) override {
    return sections.erase(section) == 1 ? 0 : 502;
  }

  std::map<std::int32_t, Facade::Blob> sections;
  std::int16_t refuse = 0;
  std::int16_t refuse_write = 0;
  int writes = 0;
};

// A connector over a scripted control interface and one of its section
// synchronisers, taken with `Getter` (the settings or the policy one).
template <void (Connector::*Getter)(QVSTD::QVBaseQI**)>
class SectionSynchronizerTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    server_ = std::make_unique<VELTA::testing::ScriptedControlServer>();
    connector_ = new QVSTD::RcClassImpl<Connector>(TracerProvider(), 20);
    QVSTD::QVBaseQI* found = nullptr;
    (connector_->*Getter)(&found);
    ASSERT_NE(found, nullptr);
    sync_ = static_cast<QVCONN::SettingsSynchronizer*>(found);
  }
  void TearDown() override {
    if (sync_ != nullptr) sync_->Release();
    EXPECT_EQ(connector_->Release(), 0);
    server_.reset();
    HostRootTest::TearDown();
  }

  ScopedCapture capture_;
  std::unique_ptr<VELTA::testing::ScriptedControlServer> server_;
  QVSTD::RcClassImpl<Connector>* connector_ = nullptr;
  QVCONN::SettingsSynchronizer* sync_ = nullptr;
};

}  // namespace VELTA::CVN::testing
