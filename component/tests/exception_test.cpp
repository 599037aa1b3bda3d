#include "component/ozu/exception.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "component/ozu/text.h"
#include "component/tests/recording_tracer.h"

namespace ozu {
namespace {

std::string Narrow(const types::wstring_t& text) {
  return text::Utf16ToUtf8(text.view());
}

TEST(ExceptionDescription, ResultCodeFormWithAndWithoutMessage) {
  EXPECT_EQ(Narrow(ResultCodeException("store", 120, 0x80000046, L"Cannot open").GetDescription()),
            "Cannot open: 0x80000046 (Invalid argument)");
  EXPECT_EQ(Narrow(ResultCodeException("store", 1, 0x8000004C).GetDescription()),
            "0x8000004c (Not found)");
  EXPECT_EQ(Narrow(GetInterfaceException("f", 1, 0x80000001, 0x6EF3329B).GetDescription()),
            "0x80000001 (Interface not supported): iid:6ef3329b");
  EXPECT_EQ(Narrow(BadQueryInterfaceException("f", 1, 0xAB).GetDescription()), "iid:000000ab");
  EXPECT_EQ(Narrow(BadQueryInterfaceException("f", 1, 0xAB, u"query").GetDescription()),
            "query: iid:000000ab");
  EXPECT_EQ(Narrow(Exception("f", 1, L"plain").GetDescription()), "plain");
  EXPECT_EQ(Narrow(CheckFailedException("f", 1).GetDescription()), "");
}

TEST(ExceptionWhat, NamesTheClass) {
  EXPECT_STREQ(Exception("f", 1).what(), "Unknown exception");
  EXPECT_STREQ(ResultCodeException("f", 1, 1).what(), "ResultCodeException");
  EXPECT_STREQ(SystemException("f", 1, 1).what(), "SystemException");
  EXPECT_STREQ(datetime::TimeSystemError("f", 1, 1).what(), "TimeSystemError");
  EXPECT_STREQ(CreateInstanceException("f", 1, 1, 2).what(), "CreateInstanceException");
  EXPECT_STREQ(CheckResultFailedException("f", 1, 1).what(), "CheckResultFailedException");
  EXPECT_STREQ(InvalidResultException("f", 1, 1).what(), "InvalidResultException");
  EXPECT_STREQ(RuntimeError("f", 1, L"x").what(), "RuntimeError");
}

TEST(ExceptionDisplayText, KeepsTrailingBlank) {
  const ResultCodeException e("store", 120, 0x80000046, L"Cannot open");
  EXPECT_EQ(Narrow(GetExceptionDisplayText(e)),
            "ResultCodeException - Cannot open: 0x80000046 (Invalid argument). At store(120) ");
}

TEST(ExceptionChain, JoinsEntriesWithOneSemicolon) {
  ResultCodeException outer("a", 1, 0x8000004C, L"outer");
  outer.SetInner(RuntimeError("b", 2, L"inner"));
  EXPECT_EQ(FormatExceptionChain(outer),
            "ResultCodeException - outer: 0x8000004c (Not found). At a(1) ;RuntimeError - inner. "
            "At b(2) ");
}

TEST(ExceptionChain, CopyClonesInnerAndRethrowKeepsMostDerivedType) {
  GetInterfaceException e("a", 1, 0x80000001, 7);
  e.SetInner(SystemException("b", 2, 0x80000041));
  const GetInterfaceException copy(e);
  ASSERT_NE(copy.Inner(), nullptr);
  EXPECT_NE(copy.Inner(), e.Inner());
  EXPECT_STREQ(copy.Inner()->what(), "SystemException");
  const Exception& base = copy;
  EXPECT_THROW(base.Rethrow(), GetInterfaceException);
  auto clone = base.Clone();
  EXPECT_NE(dynamic_cast<GetInterfaceException*>(clone.get()), nullptr);
}

TEST(ExceptionChain, UnconvertibleEntryIsReplaced) {
  // In the C locale a character outside ASCII has no multibyte form.
  ResultCodeException outer("a", 1, 0x80000046);
  outer.SetInner(RuntimeError("b", 2, u"\u00e9t\u00e9"));
  const std::string chain = FormatExceptionChain(outer);
  EXPECT_NE(chain.find(";<Exception display text conversion error>"), std::string::npos) << chain;
}

struct BoundaryCase {
  const char* name;
  void (*raise)();
  result_t code;
  const char* traced;  // nullptr: no record
};

const BoundaryCase kBoundaryCases[] = {
    {"result code", [] { throw ResultCodeException("comp", 10, 0x8000004C, L"missing"); },
     0x8000004C, "pfx: ResultCodeException - missing: 0x8000004c (Not found). At comp(10) "},
    {"derived result code", [] { throw SystemException("comp", 11, 0x80010102); }, 0x80010102,
     "pfx: SystemException - 0x80010102 (File not found). At comp(11) "},
    {"zero code", [] { throw ResultCodeException("comp", 12, 0); }, 0x80000040,
     "pfx: ResultCodeException - 0x00000000 (No error). At comp(12) "},
    {"plain framework", [] { throw RuntimeError("comp", 13, L"boom"); }, 0x80000072,
     "pfx: RuntimeError - boom. At comp(13) "},
    {"bad alloc", [] { throw std::bad_alloc(); }, 0x80000041, "pfx: std::bad_alloc"},
    {"length error", [] { throw std::length_error("too long"); }, 0x80000041, "pfx: too long"},
    {"std exception", [] { throw std::runtime_error("oops"); }, 0x80000072, "pfx: oops"},
    {"anything else", [] { throw 42; }, 0x80000072, nullptr},
};

TEST(ResultFromCurrentException, ClassifiesAndTraces) {
  for (const auto& c : kBoundaryCases) {
    auto* tracer = new testing::RecordingTracer();
    result_t code = 0;
    try {
      c.raise();
    } catch (...) {
      code = ResultFromCurrentException(tracer, 300, "pfx: ");
    }
    EXPECT_EQ(code, c.code) << c.name;
    if (c.traced) {
      ASSERT_EQ(tracer->records.size(), 1u) << c.name;
      EXPECT_EQ(tracer->records[0], c.traced) << c.name;
      EXPECT_EQ(tracer->levels[0], 300u);
    } else {
      EXPECT_TRUE(tracer->records.empty()) << c.name;
    }
    tracer->Release();
  }
}

TEST(ResultFromCurrentException, LevelOffWritesNothing) {
  auto* tracer = new testing::RecordingTracer();
  tracer->max_level = 200;
  try {
    throw ResultCodeException("c", 1, 0x80000045);
  } catch (...) {
    EXPECT_EQ(ResultFromCurrentException(tracer, 300, "x"), 0x80000045u);
  }
  EXPECT_TRUE(tracer->records.empty());
  tracer->Release();
}

// A framework interface method that fails inside and returns at its boundary.
result_t ComponentMethod(IServiceLocator* locator) noexcept {
  try {
    try {
      throw SystemException("component/store.cpp", 77, 0x80010104, L"cannot lock");
    } catch (const Exception& inner) {
      ResultCodeException outer("component/api.cpp", 120, 0x80000045, L"open failed");
      outer.SetInner(inner);
      throw outer;
    }
  } catch (...) {
    return ResultFromCurrentExceptionWithLocator(locator, "Api: ");
  }
}

TEST(ComponentBoundary, ReturnsTabledCodeAndTracesChainWithFileAndLine) {
  auto* tracer = new testing::RecordingTracer();
  auto* locator = new testing::TracerLocator(tracer);
  EXPECT_EQ(ComponentMethod(locator), 0x80000045u);
  ASSERT_EQ(tracer->records.size(), 1u);
  EXPECT_EQ(
      tracer->records[0],
      "Api: ResultCodeException - open failed: 0x80000045 (Access denied). At "
      "component/api.cpp(120) ;"
      "SystemException - cannot lock: 0x80010104 (Sharing violation). At component/store.cpp(77) ");
  EXPECT_EQ(tracer->levels[0], 300u);
  EXPECT_EQ(tracer->RefCount(), 1u);  // the reference of the lookup was released
  locator->Release();
  tracer->Release();
}

TEST(ComponentBoundary, NoLocatorOrNoTracerStillClassifies) {
  EXPECT_EQ(ComponentMethod(nullptr), 0x80000045u);
  auto* locator = new testing::TracerLocator(nullptr);
  EXPECT_EQ(ComponentMethod(locator), 0x80000045u);
  EXPECT_EQ(locator->lookups, 1);
  locator->Release();
}

}  // namespace
}  // namespace ozu
