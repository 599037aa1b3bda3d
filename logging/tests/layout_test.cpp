/*
 * Checks the text and XML layouts by building whole documents from a fixed moment and fixed
 * example events. Most of the output is compared byte for byte with golden files, so a change in
 * padding, escaping or line ends shows up there. Zone text, an overlong process id and hostile XML
 * text have tests of their own, the last by parsing the result with libxml2.
 */
#include "logging/layout.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include "logging_test_util.h"

namespace logging {
namespace {

using testing::example_event;
using testing::golden;

// Time, process id and thread id are fixed because the golden files contain them.
const log_moment kMoment{log_time_buffer{testing::kExampleSeconds, 7, -180, 0}, 0x1a2c, 0x2f4};

// Header, three records (plain, long channel at level 250 with markup, level
// 600 with a line break) and footer, as a sink writes them.
std::string document(const log_layout& layout) {
  std::string out = layout.header_at(kMoment);
  out += layout.format(example_event("bl", "hello", 400));
  out += layout.format(example_event("maintenance", "a<b & c", 250));
  out += layout.format(example_event("bl", "two\nlines", 600));
  out += layout.footer_at(kMoment);
  return out;
}

TEST(Layout, BasicDocumentMatchesGolden) {
  EXPECT_EQ(document(default_log_layout()), golden("basic_document.txt"));
}

TEST(Layout, XmlDocumentMatchesGolden) {
  EXPECT_EQ(document(xml_log_layout()), golden("xml_document.xml"));
}

// The offset is stored as minutes west, so the sign flips in the text: -180 gives +03:00 and 300
// gives -05:00. Minutes beyond a whole hour are dropped: -330 is five and a half hours east but
// prints as +05:00. The clock time itself is the same for each zone.
TEST(Layout, MomentTextShowsTheZoneInWholeHours) {
  struct Case {
    std::int16_t minutes_west;
    const char* suffix;
  };
  for (const Case& c : {Case{-180, "GMT +03:00"}, Case{300, "GMT -05:00"}, Case{0, "GMT +00:00"},
                        Case{-330, "GMT +05:00"}}) {
    const std::string text =
        detail::moment_text(log_time_buffer{testing::kExampleSeconds, 0, c.minutes_west, 0});
    EXPECT_EQ(text, std::string("02/18/22 09:30:05 ") + c.suffix);
  }
}

// The four digits of 1a2c are followed by one space, but six digits use up the padding and no
// separator is added. The id is not cut short.
TEST(Layout, LongProcessIdRunsIntoThreadId) {
  log_event e = example_event("bl", "x", 400);
  e.process_id = 0x123456;
  EXPECT_EQ(default_log_layout().format(e), "09:30:05.007  1234562f4  info      [bl]        x\r\n");
}

// A record text cannot end its element or add one of its own.
TEST(Layout, XmlRecordTextCannotForgeEvents) {
  const xml_log_layout layout;
  std::string doc = layout.header_at(kMoment);
  doc += layout.format(example_event("bl'x", "</event><event level='fatal'>forged\x01", 400));
  doc += layout.footer_at(kMoment);
  xmlDocPtr parsed = xmlReadMemory(doc.data(), static_cast<int>(doc.size()), "trace.xml", nullptr,
                                   XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  ASSERT_NE(parsed, nullptr) << doc;
  int events = 0;
  std::string text;
  std::string subsys;
  // Text nodes between the elements are skipped, so the count covers the header, the record and
  // the footer.
  for (xmlNodePtr n = xmlDocGetRootElement(parsed)->children; n; n = n->next) {
    if (n->type != XML_ELEMENT_NODE) continue;
    ++events;
    // The first element is the header, so the second is the record under test.
    if (events == 2) {
      xmlChar* content = xmlNodeGetContent(n);
      text = reinterpret_cast<const char*>(content);
      xmlFree(content);
      xmlChar* attr = xmlGetProp(n, reinterpret_cast<const xmlChar*>("subsys"));
      subsys = reinterpret_cast<const char*>(attr);
      xmlFree(attr);
    }
  }
  xmlFreeDoc(parsed);
  EXPECT_EQ(events, 3);
  // The parser has undone the escaping, so the markup comes back as plain text. Control character
  // 1 is not allowed in XML 1.0 and arrives as '?'.
  EXPECT_EQ(text, "</event><event level='fatal'>forged?");
  EXPECT_EQ(subsys, "bl'x");
}

}  // namespace
}  // namespace logging
