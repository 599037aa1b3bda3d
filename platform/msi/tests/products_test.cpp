/*
 * Checks MsiGetProductInfoW against a property table that testing::SetProductInfo stores in a file
 * for each product code. One test runs a table of queries that differ in code, property and buffer
 * size, and compares the status, the reported length and the text. The other looks at the stored
 * file itself: its modes, a damaged line, its removal, and input the writer refuses.
 */
#include "platform/msi/products.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/base/host_state.h"
#include "platform/base/testing/file_mode.h"
#include "platform/base/testing/host_root_test.h"

namespace platform::msi {
namespace {

using platform::testing::ModeOf;

constexpr const wchar_t* kAgentProduct = L"{63422A3E-731B-442F-BE44-90F905036A64}";

class MsiProducts : public platform::testing::HostRootTest {};

TEST_F(MsiProducts, AnswersRecordedPropertiesAndTheLengthOfAShortBuffer) {
  testing::SetProductInfo(kAgentProduct, {{L"InstalledProductName", L"Velta Agent"},
                                          {L"VersionString", L"4.0.1.77"},
                                          {L"Custom", L"x=y"}});
  struct Case {
    const wchar_t* code;
    const wchar_t* property;
    DWORD size;  // 0: no buffer
    UINT status;
    DWORD size_after;
    std::wstring value;
  };
  const Case cases[] = {
      {kAgentProduct, L"InstalledProductName", 64, ERROR_SUCCESS, 11, L"Velta Agent"},
      {kAgentProduct, L"VersionString", 9, ERROR_SUCCESS, 8, L"4.0.1.77"},
      {kAgentProduct, L"VersionString", 8, ERROR_MORE_DATA, 8, L""},  // no room for the terminator
      {kAgentProduct, L"VersionString", 0, ERROR_SUCCESS, 8, L""},
      {kAgentProduct, L"Custom", 64, ERROR_SUCCESS, 3, L"x=y"},
      {kAgentProduct, L"Publisher", 64, ERROR_SUCCESS, 0, L""},  // known, not recorded
      {kAgentProduct, L"NoSuchProperty", 64, ERROR_UNKNOWN_PROPERTY, 64, L""},
      {L"{11111111-2222-3333-4444-555555555555}", L"VersionString", 64, ERROR_UNKNOWN_PRODUCT, 64,
       L""},
      {L"63422A3E-731B-442F-BE44-90F905036A64", L"VersionString", 64, ERROR_INVALID_PARAMETER, 64,
       L""},
      {kAgentProduct, L"", 64, ERROR_INVALID_PARAMETER, 64, L""},
  };
  for (const Case& c : cases) {
    // Filled with '#' so that a missing terminator shows up as extra characters in the comparison
    // below.
    std::wstring buffer(64, L'#');
    DWORD size = c.size;
    EXPECT_EQ(MsiGetProductInfoW(c.code, c.property, c.size ? buffer.data() : nullptr, &size),
              c.status)
        << c.property << " " << c.size;
    EXPECT_EQ(size, c.size == 0 && c.status != ERROR_SUCCESS ? 0u : c.size_after) << c.property;
    if (c.status == ERROR_SUCCESS && c.size) {
      // Comparing from c_str() stops at the terminator the call wrote; the string itself stays 64
      // characters long.
      EXPECT_EQ(buffer.c_str(), c.value) << c.property;
    }
  }
  // These two calls check the arguments: a buffer without a size, and a null property name.
  DWORD size = 4;
  wchar_t small[4];
  EXPECT_EQ(MsiGetProductInfoW(kAgentProduct, L"VersionString", small, nullptr),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(MsiGetProductInfoW(kAgentProduct, nullptr, small, &size), ERROR_INVALID_PARAMETER);
}

TEST_F(MsiProducts, TheTableIsOwnerOnlyAndADamagedOneIsABadConfiguration) {
  testing::SetProductInfo(kAgentProduct, {{L"VersionString", L"1"}});
  const auto path = testing::ProductTablePath(kAgentProduct);
  EXPECT_EQ(ModeOf(path), kOwnerOnlyFileMode);
  EXPECT_EQ(ModeOf(path.parent_path()), kOwnerOnlyFolderMode);
  // The line has no equals sign. The mode stays owner-only, so that the contents are the reason
  // for the refusal.
  ASSERT_TRUE(ReplaceStateFile(path, "a line without its value\n", kOwnerOnlyFileMode));
  DWORD size = 0;
  EXPECT_EQ(MsiGetProductInfoW(kAgentProduct, L"VersionString", nullptr, &size),
            ERROR_BAD_CONFIGURATION);
  // Removal has to work on the damaged table too, and turns the bad configuration into an unknown
  // product.
  testing::RemoveProductInfo(kAgentProduct);
  EXPECT_EQ(MsiGetProductInfoW(kAgentProduct, L"VersionString", nullptr, &size),
            ERROR_UNKNOWN_PRODUCT);
  // A line break in a value would start a new line in the table, so the writer throws instead of
  // storing it.
  EXPECT_THROW(testing::SetProductInfo(kAgentProduct, {{L"Name", L"two\nlines"}}),
               std::invalid_argument);
  EXPECT_THROW(testing::SetProductInfo(L"not a code", {}), std::invalid_argument);
}

}  // namespace
}  // namespace platform::msi
