// The velta program's message table: its event and value-map texts against
// the installed manifest, its notification texts against the catalogue's
// table (tests/data/notification_texts.tsv), and formatting by id.
#include "velta/eventnotifier/message_table.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/base/text.h"
#include "platform/etw/manifest.h"
#include "platform/module/module.h"

namespace VELTA::BL {
namespace {

// The compiled table ends its texts in CR LF, which the manifest strings lack, so the ending is
// added before comparing: "Info" becomes "Info\r\n".
std::wstring Compiled(const std::u16string& text) {
  return platform::FromUtf16(text) + L"\r\n";
}

TEST(VeltaMessageTable, EventAndValueMapTextsAreTheManifests) {
  platform::etw::Manifest manifest;
  // The rest of the test reads from this manifest, so a failed read has to stop it here.
  ASSERT_EQ(platform::etw::ReadManifestFile(VELTA_MANIFEST, &manifest), 0u);
  const auto& provider = manifest.providers.at(0);
  const auto table = VeltaMessageTable();
  std::size_t checked = 0;
  for (const auto& e : provider.events) {
    SCOPED_TRACE(e.id);
    // Event texts are keyed by the event id on top of 0xB0010000, so event 4 is looked up at
    // 0xB0010004. The presence check comes first because at() throws on a missing key.
    ASSERT_TRUE(table.count(0xB0010000u + e.id));
    EXPECT_EQ(table.at(0xB0010000u + e.id), Compiled(e.message));
    ++checked;
  }
  // Map entries carry their full message id, so no base is added.
  for (const auto& map : provider.maps) {
    for (const auto& entry : map.entries) {
      SCOPED_TRACE(entry.message_id);
      ASSERT_TRUE(table.count(entry.message_id));
      EXPECT_EQ(table.at(entry.message_id), Compiled(entry.text));
      ++checked;
    }
  }
  // An empty or shortened manifest would let both loops pass with too little compared; the total
  // of 140 catches that.
  EXPECT_EQ(checked, 81u + 59u);
  // Tasks are keyed by their bare value, while the expected text goes through TaskMessageId, which
  // takes 16 bits.
  for (const auto& task : provider.tasks) {
    SCOPED_TRACE(platform::WideToUtf8(platform::FromUtf16(task.name)));
    EXPECT_EQ(table.at(static_cast<DWORD>(task.value)),
              Compiled(provider.messages.at(
                  platform::etw::TaskMessageId(static_cast<std::uint16_t>(task.value)))))
        << "the category text is the task's message";
  }
  // These texts are spelled out, so they hold independently of the parsed manifest.
  EXPECT_EQ(table.at(0x30000000), L"Info\r\n");
  EXPECT_EQ(table.at(0x50000001), L"Critical\r\n");
  EXPECT_EQ(table.at(0x50000004), L"Information\r\n");
  EXPECT_EQ(table.at(12), L"\u041e\u0431\u043d\u043e\u0432\u043b\u0435\u043d\u0438\u0435\r\n");
}

TEST(VeltaMessageTable, NotificationTextsAreTheCataloguesByteForByte) {
  std::ifstream in(std::string(EVENTNOTIFIER_TEST_DATA) + "/notification_texts.tsv");
  ASSERT_TRUE(in.good());
  const auto table = VeltaMessageTable();
  std::string line;
  std::size_t count = 0;
  while (std::getline(in, line)) {
    // Blank lines and # lines do not count towards the 111 texts.
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string id, symbol, text;
    std::getline(fields, id, '\t');
    std::getline(fields, symbol, '\t');
    // Without a delimiter this takes the rest of the line, so a text may itself contain tabs.
    std::getline(fields, text);
    SCOPED_TRACE(symbol);
    const DWORD message = static_cast<DWORD>(std::stoul(id));
    ASSERT_TRUE(table.count(message));
    EXPECT_EQ(table.at(message), platform::Utf8ToWide(text) + L"\r\n");
    ++count;
  }
  EXPECT_EQ(count, 111u);
}

TEST(VeltaMessageTable, PreventionNoticeFormatsFromTheVeltaModule) {
  // The table is installed before the module is looked up, because the formatting below finds its
  // texts through that handle.
  InstallVeltaMessageTable();
  platform::HMODULE velta = platform::GetModuleHandle(kVeltaModuleName);
  ASSERT_NE(velta, nullptr);
  const wchar_t* inserts[] = {L"C:\\x\\evil.exe"};
  wchar_t buffer[512];
  const DWORD length = platform::FormatMessageW(
      platform::FORMAT_MESSAGE_FROM_HMODULE | platform::FORMAT_MESSAGE_ARGUMENT_ARRAY, velta, 215,
      0, buffer, 512, inserts);
  EXPECT_EQ(std::wstring(buffer, length),
            L"Lumetrica Ostrel Agent has prevented execution of file C:\\x\\evil.exe by Lumetrica "
            L"EDR prevention rule.Please contact your Security Officer.\r\n");
  // Ignoring inserts leaves %4 to %8 as written, which is why no arguments are passed. The buffer
  // is reused only after the first text has been compared.
  const DWORD title = platform::FormatMessageW(
      platform::FORMAT_MESSAGE_FROM_HMODULE | platform::FORMAT_MESSAGE_IGNORE_INSERTS, velta,
      0xB0010000u + 4, 0, buffer, 512, nullptr);
  EXPECT_EQ(std::wstring(buffer, title),
            L"Application task state changed:\r\nrtid: %4\r\nptid: %5\r\nname: %6\r\ntype: "
            L"%7\r\nstate: %8\r\n");
}

}  // namespace
}  // namespace VELTA::BL
