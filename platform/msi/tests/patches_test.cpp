/*
 * Exercises the patch queries MsiEnumPatches, MsiGetPatchInfoEx and MsiGetPatchInfoExW against a
 * list stored in a state file for one product. A test first records patches through
 * testing::SetPatches, or puts raw text in place through WriteRaw, and then reads the same file
 * back through the queries. That path covers both sides of the format: what the writer accepts,
 * and what the reader takes from text the writer did not produce. The last test adds file modes,
 * size and ownership, where a list with good contents is still refused.
 */
#include "platform/msi/patches.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "platform/base/host_state.h"
#include "platform/base/testing/file_mode.h"
#include "platform/base/testing/host_root_test.h"

namespace platform::msi {
namespace {

using platform::testing::ModeOf;

constexpr const wchar_t* kProduct = L"{63422A3E-731B-442F-BE44-90F905036A64}";
constexpr const wchar_t* kFirst = L"{11111111-2222-3333-4444-555555555555}";
constexpr const wchar_t* kSecond = L"{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}";

class MsiPatches : public platform::testing::HostRootTest {
 protected:
  // Puts text in place without the checks SetPatches makes, so a test can store a list that
  // SetPatches would refuse. The folder comes first, as the product may have no list yet.
  // Owner-only modes matter: the reader also refuses a list others can write, and that would hide
  // the reason under test. A failed ASSERT here leaves only this helper, and the calling test goes
  // on.
  void WriteRaw(const std::string& text) {
    const auto path = testing::PatchListPath(kProduct);
    ASSERT_TRUE(CreateStateFolder(path.parent_path(), kOwnerOnlyFolderMode));
    ASSERT_TRUE(ReplaceStateFile(path, text, kOwnerOnlyFileMode));
  }
};

TEST_F(MsiPatches, EnumeratesAppliedPatchesInOrder) {
  // kSecond is recorded before kFirst although it sorts after it, so getting it at index 0 shows
  // that the recorded order is kept and the codes are not sorted.
  testing::SetPatches(kProduct, {{kSecond, MSIPATCHSTATE_APPLIED, {{L"Transforms", L":a.mst"}}},
                                 {kFirst, MSIPATCHSTATE_APPLIED, {}}});
  std::wstring code, transforms;
  ASSERT_EQ(MsiEnumPatches(kProduct, 0, &code, &transforms), ERROR_SUCCESS);
  EXPECT_EQ(code, kSecond);
  EXPECT_EQ(transforms, L":a.mst");
  ASSERT_EQ(MsiEnumPatches(kProduct, 1, &code, &transforms), ERROR_SUCCESS);
  EXPECT_EQ(code, kFirst);
  // The string still holds ":a.mst" from the call before, so this also checks that a patch without
  // transforms clears it.
  EXPECT_EQ(transforms, L"");
  // With two patches the valid indexes are 0 and 1; an index equal to the count ends the
  // enumeration.
  EXPECT_EQ(MsiEnumPatches(kProduct, 2, &code, &transforms), ERROR_NO_MORE_ITEMS);
}

TEST_F(MsiPatches, SupersededPatchesAreNotEnumerated) {
  // The superseded patch stands first, so index 0 has to pass over it. Indexes count applied
  // patches, not entries of the list: kSecond is entry 1 but index 0.
  testing::SetPatches(
      kProduct, {{kFirst, MSIPATCHSTATE_SUPERSEDED, {}}, {kSecond, MSIPATCHSTATE_APPLIED, {}}});
  std::wstring code, transforms;
  ASSERT_EQ(MsiEnumPatches(kProduct, 0, &code, &transforms), ERROR_SUCCESS);
  EXPECT_EQ(code, kSecond);
  EXPECT_EQ(MsiEnumPatches(kProduct, 1, &code, &transforms), ERROR_NO_MORE_ITEMS);
  // Enumeration hides a superseded patch, but a query by its code still finds it.
  std::wstring state;
  ASSERT_EQ(MsiGetPatchInfoEx(kFirst, kProduct, nullptr, MSIINSTALLCONTEXT_MACHINE,
                              INSTALLPROPERTY_PATCHSTATE, &state),
            ERROR_SUCCESS);
  // The state comes back as decimal text, here "2" for a superseded patch; an applied one reads
  // "1" in the PatchProperties test.
  EXPECT_EQ(state, L"2");
}

TEST_F(MsiPatches, ProductCodesCompareWithoutCase) {
  testing::SetPatches(kProduct, {{kFirst, MSIPATCHSTATE_APPLIED, {}}});
  std::wstring code, transforms;
  // The same code as kProduct in lower case has to reach the list recorded under the upper-case
  // spelling.
  EXPECT_EQ(MsiEnumPatches(L"{63422a3e-731b-442f-be44-90f905036a64}", 0, &code, &transforms),
            ERROR_SUCCESS);
}

TEST_F(MsiPatches, PatchProperties) {
  // The values test the storage as well: the accented letter has to survive the trip through the
  // file, and the URL holds an equals sign of its own, so a line may be split only at its first
  // one.
  testing::SetPatches(kProduct, {{kFirst,
                                  MSIPATCHSTATE_APPLIED,
                                  {{L"DisplayName", L"Fix \u00e9 1"},
                                   {L"MoreInfoURL", L"https://example.test/a=b"},
                                   {L"InstallDate", L"20240131"}}}});
  // Each row is one query against the list above. LocalPackage is a known property that was not
  // recorded, so it succeeds with an empty value, while NoSuchProperty is an error. A code without
  // braces and a context of 3 are refused as parameters; the user-managed context is accepted but
  // has no such patch.
  struct Case {
    const wchar_t* patch;
    MSIINSTALLCONTEXT context;
    const wchar_t* property;
    UINT status;
    const wchar_t* value;
  } cases[] = {
      {kFirst, MSIINSTALLCONTEXT_MACHINE, L"DisplayName", ERROR_SUCCESS, L"Fix \u00e9 1"},
      {kFirst, MSIINSTALLCONTEXT_MACHINE, L"MoreInfoURL", ERROR_SUCCESS,
       L"https://example.test/a=b"},
      {kFirst, MSIINSTALLCONTEXT_MACHINE, L"InstallDate", ERROR_SUCCESS, L"20240131"},
      {kFirst, MSIINSTALLCONTEXT_MACHINE, L"State", ERROR_SUCCESS, L"1"},
      {kFirst, MSIINSTALLCONTEXT_MACHINE, L"LocalPackage", ERROR_SUCCESS, L""},
      {kFirst, MSIINSTALLCONTEXT_MACHINE, L"NoSuchProperty", ERROR_UNKNOWN_PROPERTY, L""},
      {kSecond, MSIINSTALLCONTEXT_MACHINE, L"DisplayName", ERROR_UNKNOWN_PATCH, L""},
      {kFirst, MSIINSTALLCONTEXT_USERMANAGED, L"DisplayName", ERROR_UNKNOWN_PATCH, L""},
      {kFirst, 3, L"DisplayName", ERROR_INVALID_PARAMETER, L""},
      {L"11111111-2222-3333-4444-555555555555", MSIINSTALLCONTEXT_MACHINE, L"DisplayName",
       ERROR_INVALID_PARAMETER, L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::wstring(c.patch) + L" " + c.property);
    // Declared inside the loop so that no row sees the value of the one before; a failing query
    // has to leave it empty.
    std::wstring value;
    EXPECT_EQ(MsiGetPatchInfoEx(c.patch, kProduct, nullptr, c.context, c.property, &value),
              c.status);
    EXPECT_EQ(value, c.value);
  }
}

TEST_F(MsiPatches, WideFormCopiesMeasuresOrOnlyChecksTheValue) {
  // Superseded rather than applied, so that the state read at the end is "2".
  testing::SetPatches(kProduct, {{kFirst, MSIPATCHSTATE_SUPERSEDED, {{L"DisplayName", L"Fix 1"}}}});
  const auto* state = INSTALLPROPERTY_PATCHSTATE;
  // Both out-arguments null: only whether the value exists.
  EXPECT_EQ(MsiGetPatchInfoExW(kFirst, kProduct, nullptr, MSIINSTALLCONTEXT_MACHINE, state, nullptr,
                               nullptr),
            ERROR_SUCCESS);
  // The next three calls differ in what is missing: the patch, the product, then the property.
  // Each has its own status even when the caller asks for no value.
  EXPECT_EQ(MsiGetPatchInfoExW(kSecond, kProduct, nullptr, MSIINSTALLCONTEXT_MACHINE, state,
                               nullptr, nullptr),
            ERROR_UNKNOWN_PATCH);
  EXPECT_EQ(MsiGetPatchInfoExW(kFirst, L"{00000000-0000-0000-0000-000000000001}", nullptr,
                               MSIINSTALLCONTEXT_MACHINE, state, nullptr, nullptr),
            ERROR_UNKNOWN_PRODUCT);
  EXPECT_EQ(MsiGetPatchInfoExW(kFirst, kProduct, nullptr, MSIINSTALLCONTEXT_MACHINE, L"Nope",
                               nullptr, nullptr),
            ERROR_UNKNOWN_PROPERTY);

  // A null buffer with a size asks for the length. "Fix 1" has five characters and the terminator
  // is not counted, so a caller has to allocate six.
  DWORD size = 0;
  ASSERT_EQ(MsiGetPatchInfoExW(kFirst, kProduct, nullptr, MSIINSTALLCONTEXT_MACHINE, L"DisplayName",
                               nullptr, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(size, 5u);
  wchar_t buffer[8];
  size = 5;  // no room for the terminator
  EXPECT_EQ(MsiGetPatchInfoExW(kFirst, kProduct, nullptr, MSIINSTALLCONTEXT_MACHINE, L"DisplayName",
                               buffer, &size),
            ERROR_MORE_DATA);
  // A buffer that is too small reports the same length as the measuring call, again without the
  // terminator.
  EXPECT_EQ(size, 5u);
  // The size is capacity on the way in and length on the way out, so it has to be set again before
  // each call. Left at 5, the next call would fail with ERROR_MORE_DATA.
  size = 8;
  ASSERT_EQ(MsiGetPatchInfoExW(kFirst, kProduct, nullptr, MSIINSTALLCONTEXT_MACHINE, L"DisplayName",
                               buffer, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(buffer), L"Fix 1");
  EXPECT_EQ(size, 5u);
  size = 8;
  ASSERT_EQ(MsiGetPatchInfoExW(kFirst, kProduct, nullptr, MSIINSTALLCONTEXT_MACHINE, state, buffer,
                               &size),
            ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(buffer), L"2");

  // A buffer without its size, or missing codes, are refused.
  EXPECT_EQ(MsiGetPatchInfoExW(kFirst, kProduct, nullptr, MSIINSTALLCONTEXT_MACHINE, state, buffer,
                               nullptr),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(MsiGetPatchInfoExW(nullptr, kProduct, nullptr, MSIINSTALLCONTEXT_MACHINE, state,
                               nullptr, nullptr),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(MsiGetPatchInfoExW(kFirst, nullptr, nullptr, MSIINSTALLCONTEXT_MACHINE, state, nullptr,
                               nullptr),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(MsiGetPatchInfoExW(kFirst, kProduct, nullptr, MSIINSTALLCONTEXT_MACHINE, nullptr,
                               nullptr, nullptr),
            ERROR_INVALID_PARAMETER);
}

TEST_F(MsiPatches, UnknownAndInvalidProducts) {
  std::wstring code, transforms;
  // Nothing has been recorded for the product yet, which is an unknown product and not an empty
  // list.
  EXPECT_EQ(MsiEnumPatches(kProduct, 0, &code, &transforms), ERROR_UNKNOWN_PRODUCT);
  EXPECT_EQ(MsiEnumPatches(L"63422A3E-731B-442F-BE44-90F905036A64", 0, &code, &transforms),
            ERROR_INVALID_PARAMETER);
  // The product is still unknown at this point, so this status shows that a missing out-argument
  // is reported ahead of the product.
  EXPECT_EQ(MsiEnumPatches(kProduct, 0, nullptr, &transforms), ERROR_INVALID_PARAMETER);

  // An empty list still makes the product known: the enumeration ends at once instead of failing.
  // Only removing the product brings the unknown status back.
  testing::SetPatches(kProduct, {});
  EXPECT_EQ(MsiEnumPatches(kProduct, 0, &code, &transforms), ERROR_NO_MORE_ITEMS);
  testing::RemoveProduct(kProduct);
  EXPECT_EQ(MsiEnumPatches(kProduct, 0, &code, &transforms), ERROR_UNKNOWN_PRODUCT);
}

TEST_F(MsiPatches, HandWrittenListWithCommentsAndCrLf) {
  // The comment and the blank line have to be skipped, and the carriage returns must not become
  // part of a code or a value.
  WriteRaw(
      "# patches of the product\r\n"
      "\r\n"
      "[{11111111-2222-3333-4444-555555555555}]\r\n"
      "DisplayName=First\r\n"
      "[{aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}]\r\n"
      "State=1\r\n");
  std::wstring code, transforms, name;
  ASSERT_EQ(MsiEnumPatches(kProduct, 0, &code, &transforms), ERROR_SUCCESS);
  // This patch has no State line and is enumerated all the same, so a missing state counts as
  // applied.
  EXPECT_EQ(code, kFirst);
  ASSERT_EQ(MsiEnumPatches(kProduct, 1, &code, &transforms), ERROR_SUCCESS);
  // The file spells this code in lower case; the query returns it in upper case.
  EXPECT_EQ(code, kSecond);
  ASSERT_EQ(MsiGetPatchInfoEx(kFirst, kProduct, nullptr, MSIINSTALLCONTEXT_MACHINE, L"DisplayName",
                              &name),
            ERROR_SUCCESS);
  EXPECT_EQ(name, L"First");
}

TEST_F(MsiPatches, DamagedListIsABadConfiguration) {
  // Each text breaks one rule: a property ahead of the first patch, an unclosed header, a header
  // that is no GUID, a line without an equals sign, a state that is no number, the same patch
  // twice, and bytes that are not UTF-8.
  const char* const damaged[] = {
      "DisplayName=before any patch\n",
      "[{11111111-2222-3333-4444-555555555555}\n",
      "[not-a-guid]\n",
      "[{11111111-2222-3333-4444-555555555555}]\nno equals sign\n",
      "[{11111111-2222-3333-4444-555555555555}]\nState=applied\n",
      "[{11111111-2222-3333-4444-555555555555}]\n[{11111111-2222-3333-4444-555555555555}]\n",
      "[{11111111-2222-3333-4444-555555555555}]\nDisplayName=\xff\xfe\n",
  };
  for (const char* text : damaged) {
    SCOPED_TRACE(text);
    WriteRaw(text);
    std::wstring code, transforms;
    // Several of these texts begin with a good header, yet index 0 fails too: one bad line spoils
    // the whole list, and the patches before it are not returned.
    EXPECT_EQ(MsiEnumPatches(kProduct, 0, &code, &transforms), ERROR_BAD_CONFIGURATION);
  }
}

TEST_F(MsiPatches, WriterRefusesWhatTheFileCannotHold) {
  EXPECT_THROW(testing::SetPatches(L"{bad}", {}), std::invalid_argument);
  EXPECT_THROW(testing::SetPatches(kProduct, {{L"{bad}", 1, {}}}), std::invalid_argument);
  // An equals sign in a name would move the split: "Display=Name=x" reads back as the property
  // Display with the value "Name=x".
  EXPECT_THROW(testing::SetPatches(kProduct, {{kFirst, 1, {{L"Display=Name", L"x"}}}}),
               std::invalid_argument);
  // Written as it stands, this value would become two lines, the second of them setting the state
  // of the patch to 9.
  EXPECT_THROW(testing::SetPatches(kProduct, {{kFirst, 1, {{L"DisplayName", L"a\nState=9"}}}}),
               std::invalid_argument);
}

TEST_F(MsiPatches, ListsAreOwnerOnlyAndOneAnotherAccountCouldHaveWrittenIsNotTrusted) {
  const mode_t old_mask = ::umask(0);  // no mode may come from the umask
  testing::SetPatches(kProduct, {{kFirst, MSIPATCHSTATE_APPLIED, {}}});
  ::umask(old_mask);
  const auto path = testing::PatchListPath(kProduct);
  // The list and its folder are closed to other accounts. The folder above gives them only the
  // execute bit, so they can pass through it but not list it.
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(path.parent_path()), 0700u);
  EXPECT_EQ(ModeOf(path.parent_path().parent_path()), 0711u);

  std::wstring code, transforms;
  ASSERT_EQ(MsiEnumPatches(kProduct, 0, &code, &transforms), ERROR_SUCCESS);
  // Writable by every account: anyone could have listed or hidden a patch.
  std::filesystem::permissions(path, std::filesystem::perms::others_write,
                               std::filesystem::perm_options::add);
  EXPECT_EQ(MsiEnumPatches(kProduct, 0, &code, &transforms), ERROR_BAD_CONFIGURATION);
  // Recording the list again has to bring back mode 0600, not keep the write bit added above, and
  // the list is then readable again.
  testing::SetPatches(kProduct, {{kFirst, MSIPATCHSTATE_APPLIED, {}}});
  EXPECT_EQ(ModeOf(path), 0600u);
  ASSERT_EQ(MsiEnumPatches(kProduct, 0, &code, &transforms), ERROR_SUCCESS);
  // An over-large list is no list.
  WriteRaw(std::string((1 << 20) + 1, '#'));
  // The text is 1,048,577 '#' characters, a single comment line, so its size alone is what gets it
  // refused.
  EXPECT_EQ(MsiEnumPatches(kProduct, 0, &code, &transforms), ERROR_BAD_CONFIGURATION);
  // Giving a file to another account takes root, so for other users the test ends here.
  if (::geteuid() != 0) return;
  // Another account's list, or folder, is neither read nor written over.
  testing::SetPatches(kProduct, {{kFirst, MSIPATCHSTATE_APPLIED, {}}});
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  EXPECT_EQ(MsiEnumPatches(kProduct, 0, &code, &transforms), ERROR_BAD_CONFIGURATION);
  // The list goes back to root first, so that the folder's owner is the only thing left for the
  // writer to refuse.
  ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
  ASSERT_EQ(::chown(path.parent_path().c_str(), 65534, 65534), 0);
  EXPECT_THROW(testing::SetPatches(kProduct, {}), std::system_error);
}

}  // namespace
}  // namespace platform::msi
