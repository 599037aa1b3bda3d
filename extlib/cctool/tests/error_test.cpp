/*
 * Checks the error classes by the exact texts they build: one line for a single context, the whole
 * chain in FullDescription, and the compact form in CodeChain. MakeError wraps a new context and,
 * if given, links an inner error. Further tests cover the refusals of the UUID parser and the
 * serialization errors, whose descriptions are put together from a reason and either a tag or an
 * index.
 */
#include "extlib/cctool/include/cctool/error.h"

#include <gtest/gtest.h>

#include "extlib/cctool/include/cctool/serialization/errors.h"
#include "extlib/cctool/include/cctool/util/uuid_wrapper.h"

namespace cctool {
namespace {

// The raw pointer goes straight into a counted pointer, so each call needs a fresh context and the
// caller must not delete it.
Error MakeError(ErrorContext* context, const Error* inner = nullptr) {
  return Error(ErrorContextPtr(context), inner);
}

TEST(CctoolError, TextOfOneContext) {
  Error error = MakeError(new ErrorContext(5, "a.cpp", 12));
  // A context made without name, subsystem and description shows "Error" and 0x0, and leaves the
  // description part out.
  EXPECT_STREQ(error.what(), "Error occured at a.cpp(12). Subsystem: 0x0. Code: 0x5.");
  EXPECT_EQ(error.CodeChain(), "B0X5X");
}

TEST(CctoolError, HexFieldsAndDescription) {
  Error error = MakeError(
      new ErrorContext("XmlElementError", 0x1f, 0x80070005u, "Child not found", "b.cpp", 7));
  EXPECT_STREQ(error.what(),
               "XmlElementError occured at b.cpp(7). Subsystem: 0x1f. Code: 0x80070005. "
               "Description: Child not found.");
  // The text uses hexadecimal but the chain decimal: 0x1f is 31 and 0x80070005 is 2147942405.
  // After the leading B, each number is followed by an X.
  EXPECT_EQ(error.CodeChain(), "B31X2147942405X");
}

TEST(CctoolError, InnerChainFollowsInFullDescription) {
  Error innermost = MakeError(new ErrorContext(1, "c.cpp", 1));
  Error inner = MakeError(new ErrorContext(2, "c.cpp", 2), &innermost);
  Error outer = MakeError(new ErrorContext(3, "c.cpp", 3), &inner);
  // The outermost error comes first, and each inner one follows after a line feed and a tab.
  EXPECT_EQ(outer.FullDescription(),
            "Error occured at c.cpp(3). Subsystem: 0x0. Code: 0x3.\n\t"
            "Error occured at c.cpp(2). Subsystem: 0x0. Code: 0x2.\n\t"
            "Error occured at c.cpp(1). Subsystem: 0x0. Code: 0x1.");
  // what() stops at the outermost error, while the code chain below covers all three.
  EXPECT_STREQ(outer.what(), "Error occured at c.cpp(3). Subsystem: 0x0. Code: 0x3.");
  EXPECT_EQ(outer.CodeChain(), "B0X3X0X2X0X1X");
}

TEST(CctoolError, CopiesShareTheChainAndText) {
  Error error = MakeError(new ErrorContext(9, "d.cpp", 4));
  const char* first = error.what();
  // Both sides are pointers, so this demands the same buffer from each call, not just equal text.
  EXPECT_EQ(first, error.what());
  Error copy = error;
  EXPECT_STREQ(copy.what(), first);
  EXPECT_EQ(copy.context().get(), error.context().get());
  // The error and its copy hold one context between them; a deep copy would leave the count at 1.
  EXPECT_EQ(error.context()->ref_count(), 2);
}

TEST(CctoolError, NoContext) {
  Error error{ErrorContextPtr()};
  EXPECT_STREQ(error.what(), "Unspecified error without context.");
  // Without a context there are no numbers to add, so the leading B stands alone.
  EXPECT_EQ(error.CodeChain(), "B");
}

TEST(CctoolError, ThrowErrorNamesTheContextError) {
  try {
    ThrowError(0, "conv failed", "e.cpp", 59);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(
        e.what(),
        "Error occured at e.cpp(59). Subsystem: 0x0. Code: 0x0. Description: conv failed.");
  }
}

TEST(UuidWrapper, ParsesRpcFormAndRefusesOthers) {
  GUID guid{};
  uuid_wrapper::from_string(L"6b29fc40-ca47-1067-b31d-00dd010662da", guid);
  // FormatGuid writes braces and capitals. The braced form is one that from_string refuses, so its
  // output cannot be fed back as it is.
  EXPECT_EQ(platform::FormatGuid(guid), L"{6B29FC40-CA47-1067-B31D-00DD010662DA}");
  // The last text has the right length and dashes and fails only for its final x.
  for (const wchar_t* bad : {L"", L"{6b29fc40-ca47-1067-b31d-00dd010662da}", L"zz",
                             L"6b29fc40-ca47-1067-b31d-00dd010662dx"}) {
    EXPECT_THROW(uuid_wrapper::from_string(std::wstring(bad), guid), Error) << bad;
  }
  // The cast selects the pointer overload, whose null check must answer before a string is built.
  EXPECT_THROW(uuid_wrapper::from_string(static_cast<const wchar_t*>(nullptr), guid), Error);
}

}  // namespace
}  // namespace cctool

namespace cctool::Serialization {
namespace {

TEST(SerializationErrors, DescriptionsAndNames) {
  // Each row gives the texts of both classes for one reason. The last row casts 9, a value without
  // a phrase: the phrase stays empty, which leaves a space before the comma, and the rest of the
  // text is still built.
  struct Case {
    AccessFailure reason;
    const char* container;
    const char* array;
  } cases[] = {
      {NotFound, "container element not found, tag-id=7, tag-name=Caf?",
       "array element not found, index=3"},
      {InvalidType, "container element has invalid type, tag-id=7, tag-name=Caf?",
       "array element has invalid type, index=3"},
      {InvalidData, "container element contains invalid data, tag-id=7, tag-name=Caf?",
       "array element contains invalid data, index=3"},
      {InvalidIndex, "container element contains invalid index, tag-id=7, tag-name=Caf?",
       "array element container invalid index, index=3"},
      {static_cast<AccessFailure>(9), "container element , tag-id=7, tag-name=Caf?",
       "array element , index=3"},
  };
  for (const auto& c : cases) {
    // U+0100 has no place in the ANSI code page and shows as '?'.
    ContainerElementAccessError container(7, L"Caf\u0100", c.reason, "s.cpp", 1);
    ArrayElementAccessError array(3, c.reason, "s.cpp", 2);
    EXPECT_EQ(container.context()->description(), c.container);
    EXPECT_EQ(array.context()->description(), c.array);
  }
  ContainerElementAccessError named(1, L"A", NotFound, "s.cpp", 3);
  // The class puts its own name where a plain context shows "Error".
  EXPECT_STREQ(named.what(),
               "ContainerElementAccessError occured at s.cpp(3). Subsystem: 0x0. Code: 0x0. "
               "Description: container element not found, tag-id=1, tag-name=A.");
}

TEST(SerializationErrors, IncompatibleVersionChainsTheInnerError) {
  InvalidDataError inner("Inner", "bad", "i.cpp", 5);
  IncompatibleVersionError error("v.cpp", 9, &inner);
  // This class adds neither a name nor a description, so the cause appears only when the chain is
  // written out below.
  EXPECT_STREQ(error.what(), "Error occured at v.cpp(9). Subsystem: 0x0. Code: 0x0.");
  EXPECT_EQ(error.FullDescription(),
            "Error occured at v.cpp(9). Subsystem: 0x0. Code: 0x0.\n\t"
            "Inner occured at i.cpp(5). Subsystem: 0x0. Code: 0x0. Description: bad.");
}

}  // namespace
}  // namespace cctool::Serialization
