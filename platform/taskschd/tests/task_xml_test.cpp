/*
 * Checks ReadTaskXml directly on byte buffers, without a store or service. One fixture document is
 * read in several encodings and must give the same result, small inline documents cover settings
 * and action kinds, and a table pairs each refused input with its HRESULT. The two Read overloads
 * differ in purpose: one fills a document for inspection, the other keeps only the result code.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/text.h"
#include "platform/taskschd/task_xml.h"
#include "platform/taskschd/tests/task_fixtures.h"
#include "platform/xml/xmllite.h"

namespace platform::taskschd {
namespace {

// Takes UTF-8 text and returns the marked UTF-16LE bytes of a store file.
std::vector<std::uint8_t> StoreVector(const std::string& utf8) {
  const std::string bytes = fixtures::StoreBytes(utf8);
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

HRESULT Read(const std::vector<std::uint8_t>& bytes, TaskDocument* task) {
  return ReadTaskXml(bytes.data(), bytes.size(), task);
}

// The length comes from size(), so text with zero bytes inside reaches the reader whole.
HRESULT Read(const std::string& text) {
  TaskDocument task;
  return ReadTaskXml(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), &task);
}

// Task and RegistrationInfo are levels 1 and 2, and the loops add the rest: Nested(64) has 62 x
// elements and is exactly 64 deep. Values below 2 still give two levels.
std::string Nested(int levels) {
  std::string text = "<Task><RegistrationInfo>";
  for (int i = 2; i < levels; ++i) text += "<x>";
  for (int i = 2; i < levels; ++i) text += "</x>";
  return text + "</RegistrationInfo></Task>";
}

TEST(TaskXml, ReadsTheActionsOfAStoreFile) {
  TaskDocument task;
  ASSERT_EQ(Read(StoreVector(fixtures::Fixture("updater_task.xml")), &task), S_OK);
  EXPECT_EQ(task.uri, L"\\Velta\\Updater");
  EXPECT_EQ(task.author, L"CONTOSO\\admin");
  EXPECT_EQ(task.description, L"Keeps the updater current & checks its cache");
  EXPECT_FALSE(task.hidden);
  EXPECT_TRUE(task.enabled);
  // ASSERT stops the test here, before the indexing below could run past a shorter list.
  ASSERT_EQ(task.actions.size(), 2u);
  EXPECT_EQ(task.actions[0].type, TASK_ACTION_EXEC);
  EXPECT_EQ(task.actions[0].id, L"run");
  EXPECT_EQ(task.actions[0].path, L"%SystemRoot%\\System32\\updater.exe");
  EXPECT_EQ(task.actions[0].arguments, L"/check \"C:\\Program Files\\Velta\"");
  EXPECT_EQ(task.actions[0].working_directory, L"C:\\Windows\\Temp");
  EXPECT_EQ(task.actions[1].type, TASK_ACTION_COM_HANDLER);
  EXPECT_EQ(task.actions[1].class_id, L"{A6BA00FE-40E8-477C-B713-C64A14F19BF6}");
  // The handler's data is kept as text, with its markup still in it.
  EXPECT_EQ(task.actions[1].data, L"<refresh mode=\"full\"/>");
  EXPECT_NE(task.xml.find(L"<Task version=\"1.2\""), std::wstring::npos);

  // The same document as UTF-8, with and without its mark.
  std::string utf8 = fixtures::Fixture("updater_task.xml");
  TaskDocument again;
  ASSERT_EQ(Read(std::vector<std::uint8_t>(utf8.begin(), utf8.end()), &again), S_OK);
  EXPECT_EQ(again.actions.size(), 2u);
  utf8.insert(0, "\xEF\xBB\xBF");
  ASSERT_EQ(Read(std::vector<std::uint8_t>(utf8.begin(), utf8.end()), &again), S_OK);
  EXPECT_EQ(again.actions[1].class_id, task.actions[1].class_id);

  // As UTF-16 big-endian with its mark, and little-endian without one.
  const std::vector<std::uint8_t> store = StoreVector(fixtures::Fixture("updater_task.xml"));
  std::vector<std::uint8_t> big_endian = store;
  // Swapping each pair of bytes also turns the mark FF FE into FE FF, so the buffer is a proper
  // big-endian document.
  for (std::size_t i = 0; i + 1 < big_endian.size(); i += 2)
    std::swap(big_endian[i], big_endian[i + 1]);
  TaskDocument from_big_endian;
  ASSERT_EQ(Read(big_endian, &from_big_endian), S_OK);
  // The kept text doesn't depend on byte order, nor, as the next case shows, on whether a mark was
  // present.
  EXPECT_EQ(from_big_endian.xml, task.xml);
  // Drops the two bytes of the mark, which leaves the reader only the content to tell UTF-16 from
  // UTF-8.
  const std::vector<std::uint8_t> unmarked(store.begin() + 2, store.end());
  TaskDocument from_unmarked;
  ASSERT_EQ(Read(unmarked, &from_unmarked), S_OK);
  EXPECT_EQ(from_unmarked.xml, task.xml);
}

TEST(TaskXml, HiddenEmptyElementsAndOtherActionTypes) {
  TaskDocument task;
  // Hidden and Enabled are set to the opposite of the TaskDocument defaults, so both must really
  // be read. The empty Arguments element and the closing Exec show that the reader keeps its place
  // after an empty element and after kinds whose details aren't recorded.
  const std::string text =
      "<Task xmlns='http://schemas.microsoft.com/windows/2004/02/mit/task'>"
      "<Settings><Hidden>true</Hidden><Enabled>false</Enabled></Settings>"
      "<Actions><Exec><Command>a.exe</Command><Arguments/></Exec>"
      "<ShowMessage><Title>t</Title><Body>b</Body></ShowMessage>"
      "<SendEmail><Server>s</Server></SendEmail><Exec><Command>b.exe</Command></Exec>"
      "</Actions></Task>";
  ASSERT_EQ(Read(std::vector<std::uint8_t>(text.begin(), text.end()), &task), S_OK);
  EXPECT_TRUE(task.hidden);
  EXPECT_FALSE(task.enabled);
  ASSERT_EQ(task.actions.size(), 4u);
  EXPECT_EQ(task.actions[0].path, L"a.exe");
  EXPECT_EQ(task.actions[1].type, TASK_ACTION_SHOW_MESSAGE);
  EXPECT_EQ(task.actions[2].type, TASK_ACTION_SEND_EMAIL);
  EXPECT_EQ(task.actions[3].path, L"b.exe");
}

TEST(TaskXml, RefusesWhatIsNoSafeTaskDocument) {
  // The description alone is as long as the limit, so the surrounding tags take the document over
  // it.
  const std::string big = "<Task><RegistrationInfo><Description>" +
                          std::string(kMaxTaskFileBytes, 'a') +
                          "</Description></RegistrationInfo></Task>";
  // Text that breaks XML rules gets the XML reader's codes, while well-formed XML that is no task
  // gets SCHED_E_MALFORMEDXML. The odd UTF-16 case passes its length of 5 explicitly: the mark,
  // one full unit for "<" and half a unit for "T". Without the length the string would end at the
  // zero byte.
  const struct {
    const char* what;
    std::string text;
    HRESULT expected;
  } cases[] = {
      {"document type", "<!DOCTYPE Task [<!ENTITY e 'x'>]><Task><Actions/></Task>",
       xml::XML_E_DTDPROHIBITED},
      {"entity expansion",
       "<!DOCTYPE Task [<!ENTITY a 'aaaa'><!ENTITY b '&a;&a;&a;&a;'>]><Task>&b;</Task>",
       xml::XML_E_DTDPROHIBITED},
      {"too deep", Nested(100), xml::XML_E_TOO_DEEP},
      {"over 1 MiB", big, SCHED_E_TASK_FILE_TOO_LARGE},
      {"not well formed", "<Task><Actions></Task>", xml::XML_E_INVALID},
      {"other root", "<Job/>", SCHED_E_MALFORMEDXML},
      {"unknown action", "<Task><Actions><Run/></Actions></Task>", SCHED_E_MALFORMEDXML},
      {"odd UTF-16", std::string("\xFF\xFE<\0T", 5), SCHED_E_MALFORMEDXML},
      {"empty", "", xml::XML_E_INVALID},
  };
  for (const auto& c : cases) EXPECT_EQ(Read(c.text), c.expected) << c.what;
  // The depth limit is inclusive: 64 levels still pass.
  EXPECT_EQ(Read(Nested(64)), S_OK);
}

}  // namespace
}  // namespace platform::taskschd
