// Publisher metadata of a manifest installed into the host's event log.
#include "tool/eventlog_metadata/eventlog_metadata.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/base/testing/host_root_test.h"
#include "platform/etw/tdh.h"
#include "platform/eventlog/eventlog.h"
#include "tool/system/error.h"

namespace {

namespace el = platform::eventlog;

const std::wstring kPublisher = L"Velta-Metadata-Test";

constexpr const char* kManifest = R"man(<?xml version="1.0" encoding="UTF-8"?>
<instrumentationManifest xmlns="http://schemas.microsoft.com/win/2004/08/events"
    xmlns:win="http://manifests.microsoft.com/win/2004/08/windows/events">
  <instrumentation>
    <events>
      <provider name="Velta-Metadata-Test" guid="{6B1D2A40-1C2D-4E5F-8A9B-0C1D2E3F4A5B}"
          symbol="MetadataTest" resourceFileName="x.exe" messageFileName="x.exe">
        <channels>
          <channel name="Velta-Metadata-Test/Operational" chid="op" type="Operational"/>
          <channel name="Velta-Metadata-Test/Debug" chid="dbg" type="Debug"/>
        </channels>
        <templates>
          <template tid="Pair">
            <data name="Name" inType="win:UnicodeString" outType="xs:string"/>
            <struct name="Point" count="1">
              <data name="X" inType="win:UInt32"/>
            </struct>
            <data name="Flags" inType="win:UInt32" outType="win:HexInt32"/>
          </template>
        </templates>
        <events>
          <event value="10" version="0" level="win:Informational" channel="op" template="Pair"
              message="$(string.Event10)"/>
          <event value="11" version="0" level="win:Informational" channel="op"/>
        </events>
      </provider>
    </events>
  </instrumentation>
  <localization>
    <resources culture="en-US">
      <stringTable>
        <string id="Event10" value="Pair %1 written."/>
      </stringTable>
    </resources>
  </localization>
</instrumentationManifest>
)man";

class EventlogMetadataTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    const auto path = host_root() / "metadata-test.man";
    std::ofstream(path) << kManifest;
    ASSERT_EQ(platform::etw::InstallManifest(path), 0u);
  }

  // The message id of an event, read the way the event log offers it.
  DWORD MessageIdOf(DWORD event_id) {
    el::EVT_HANDLE publisher =
        el::EvtOpenPublisherMetadata(nullptr, kPublisher.c_str(), nullptr, 0, 0);
    el::EVT_HANDLE walk = el::EvtOpenEventMetadataEnum(publisher, 0);
    DWORD result = 0;
    while (el::EVT_HANDLE e = el::EvtNextEventMetadata(walk, 0)) {
      el::EVT_VARIANT id, message;
      DWORD used = 0;
      el::EvtGetEventMetadataProperty(e, el::EventMetadataEventID, 0, sizeof(id), &id, &used);
      el::EvtGetEventMetadataProperty(e, el::EventMetadataEventMessageID, 0, sizeof(message),
                                      &message, &used);
      if (id.UInt32Val == event_id) result = message.UInt32Val;
      el::EvtClose(e);
    }
    el::EvtClose(walk);
    el::EvtClose(publisher);
    return result;
  }
};

TEST_F(EventlogMetadataTest, TemplateMessageAndChannelsOfAnInstalledPublisher) {
  auto t = eventlog_metadata::get_event_template(kPublisher, 10);
  ASSERT_TRUE(t);
  ASSERT_EQ(t->items.size(), 3u);
  EXPECT_EQ(t->items[0].name, L"Name");
  EXPECT_EQ(t->items[0].outType, L"xs:string");
  EXPECT_EQ(t->items[1].name, L"X");
  EXPECT_EQ(t->items[1].inType, L"win:UInt32");
  EXPECT_EQ(t->items[2].name, L"Flags");
  EXPECT_EQ(t->items[2].outType, L"win:HexInt32");

  // An event without a template and an id the publisher lacks: empty templates.
  EXPECT_TRUE(eventlog_metadata::get_event_template(kPublisher, 11)->items.empty());
  EXPECT_TRUE(eventlog_metadata::get_event_template(kPublisher, 99)->items.empty());

  const DWORD message = MessageIdOf(10);
  ASSERT_NE(message, 0u);
  EXPECT_EQ(eventlog_metadata::format_message(kPublisher, message), L"Pair %1 written.");
  EXPECT_EQ(eventlog_metadata::format_message(kPublisher, 0x7777), L"");

  EXPECT_EQ(eventlog_metadata::get_channels(kPublisher),
            (std::vector<std::wstring>{L"Velta-Metadata-Test/Operational",
                                       L"Velta-Metadata-Test/Debug"}));
}

TEST_F(EventlogMetadataTest, UnknownPublisherGivesEmptyResults) {
  EXPECT_TRUE(eventlog_metadata::get_event_template(L"No-Such-Publisher", 10)->items.empty());
  EXPECT_EQ(eventlog_metadata::get_event_template_xml(L"No-Such-Publisher", 10), L"");
  EXPECT_EQ(eventlog_metadata::format_message(L"No-Such-Publisher", 1), L"");
  EXPECT_TRUE(eventlog_metadata::get_channels(L"No-Such-Publisher").empty());
}

TEST_F(EventlogMetadataTest, Utf8ConversionRefusesNonUnicode) {
  EXPECT_EQ(eventlog_metadata::to_utf8(L""), "");
  EXPECT_EQ(eventlog_metadata::to_utf8(L"\u00e9"), "\xc3\xa9");
  try {
    eventlog_metadata::to_utf8(std::wstring(1, static_cast<wchar_t>(0xD800)));
    FAIL();
  } catch (const error::win32exception& e) {
    EXPECT_EQ(e.code(), ERROR_NO_UNICODE_TRANSLATION);
  }
}

}  // namespace
