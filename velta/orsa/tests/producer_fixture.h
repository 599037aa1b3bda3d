// A host root with a started agent (settings manager, image database) and a
// data folder holding the filter schema and empty rule documents, in which
// the central-server producer is made; its log channel is captured.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "logging/testing/capture_sink.h"
#include "platform/base/testing/host_root_test.h"
#include "settings/settings_ser/message_broker_settings.h"
#include "tool/system_audit/image_info_cache.h"
#include "velta/agent.h"
#include "velta/orsa/orsa_server_message_producer.h"

namespace VELTA::BL::testing {

// Writes text to a Windows path of the host root, making its folder.
void WriteText(const std::wstring& path, const std::string& text);
// "<Filters>" around the rule elements, as the data folder's document `name`.
void WriteRuleDocument(const std::wstring& folder, const std::wstring& name,
                       const std::string& rules);
// The schema and every predefined document of the eight filters, empty.
void WriteEmptyRuleDocuments(const std::wstring& folder);
// HKLM\SOFTWARE\LumetricaLab\VELTA\4.0\Environment values.
void SetEnvironmentNumber(const wchar_t* name, std::uint32_t value);
void SetEnvironmentText(const wchar_t* name, const std::wstring& value);
void SetEnvironmentQword(const wchar_t* name, std::uint64_t value);

class ProducerTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Waits for what the agent's work queue holds, then captures anew.
  void DrainWorkQueue();
  // Makes producer_ (the old one goes first).
  void MakeProducer(Settings::ThrottlingSettings throttling = {});

  std::unique_ptr<logging::testing::ScopedCapture> capture_;
  std::unique_ptr<SystemMonitorAgent> agent_;
  std::shared_ptr<system_audit::caches::image_info_cache> cache_;
  std::unique_ptr<OrsaServerMessageProducer> producer_;
  std::wstring data_;
};

}  // namespace VELTA::BL::testing
