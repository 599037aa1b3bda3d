// A host root with the event log prepared as hostctl init prepares it, plus
// the tests' own provider installed.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/testing/host_root_test.h"
#include "platform/eventlog/eventlog.h"
#include "platform/eventlog/record.h"

namespace platform::eventlog::testing {

inline constexpr GUID kTestProvider{
    0x5a1f0c3e, 0x2b7d, 0x4e8a, {0x9c, 0x61, 0x0d, 0x4b, 0x7e, 0x2f, 0x9a, 0x13}};
inline constexpr wchar_t kTestChannel[] = L"Velta-Test-Provider/Operational";

class EventLogTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A classic record of Application with fixed fields (time 2026-01-01, HOST1).
  static EventRecord ClassicRecord();
  // Every event of the channel through EvtQuery/EvtNext (flags added to the channel path flag).
  static std::vector<EVT_HANDLE> QueryAll(const wchar_t* channel, DWORD direction,
                                          const wchar_t* query = nullptr);
  static std::vector<EVT_VARIANT> RenderValues(EVT_HANDLE event, DWORD context_flags,
                                               std::vector<std::uint8_t>* storage);
  static std::u16string RenderXml(EVT_HANDLE event);
};

}  // namespace platform::eventlog::testing
