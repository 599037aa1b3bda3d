/*
 * Answers questions about a product's patches from a text file that is read afresh on each call,
 * so no state is held in memory between calls. The product code is parsed to a GUID, the GUID
 * names the file, and LoadPatches turns the whole file into a list or refuses it. MsiEnumPatches
 * and MsiGetPatchInfoEx then search that list, and MsiGetPatchInfoExW copies the latter's result
 * into a caller's buffer. The functions in `testing` write and remove the same files through the
 * same path function, so what they store must fit the grammar LoadPatches accepts.
 */
#include "platform/msi/patches.h"

#include <cerrno>
#include <cwchar>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "platform/base/guid.h"
#include "platform/base/host_root.h"
#include "platform/base/host_state.h"
#include "platform/base/text.h"
#include "platform/msi/product_code.h"

namespace platform::msi {
namespace {

using detail::ParseBracedGuid;
using detail::RequireGuid;

// One section of the list. The state has a field of its own and LoadPatches never puts it among
// the properties, so lookups of "State" need their own branch.
struct Patch {
  std::wstring code;
  int state = MSIPATCHSTATE_APPLIED;
  std::vector<std::pair<std::wstring, std::wstring>> properties;

  // Null means not recorded, which callers keep apart from a recorded empty value. The pointer
  // leads into `properties` and holds only while that vector is unchanged.
  const std::wstring* Property(std::wstring_view name) const {
    for (const auto& [key, value] : properties)
      if (key == name) return &value;
    return nullptr;
  }
};

// A product's patch list is a few lines per patch; anything larger is not one.
constexpr std::size_t kMaxPatchListBytes = 1 << 20;

// The name is formatted from the parsed GUID, not taken from the caller's text, so reader and
// writer arrive at the same file and no path separator can enter it.
std::filesystem::path ListPath(const GUID& product) {
  return HostRoot() / "msi" / "patches" / (FormatGuidA(product) + ".txt");
}

std::wstring_view Trim(std::wstring_view text) {
  while (!text.empty() && (text.front() == L' ' || text.front() == L'\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == L' ' || text.back() == L'\t' || text.back() == L'\r'))
    text.remove_suffix(1);
  return text;
}

// Nine digits at most keep the value at 999999999 or below, which a 32-bit int holds, so the
// multiplication cannot overflow. Signs, blanks and an empty text are refused, and `*state`
// changes only on success.
bool ParseState(std::wstring_view text, int* state) {
  if (text.empty() || text.size() > 9) return false;
  int value = 0;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') return false;
    value = value * 10 + (c - L'0');
  }
  *state = value;
  return true;
}

// Reads the product's list: ERROR_SUCCESS, ERROR_UNKNOWN_PRODUCT or ERROR_BAD_CONFIGURATION.
// A list another account could have written is as untrustworthy as a damaged one.
UINT LoadPatches(const GUID& product, std::vector<Patch>* patches) {
  std::string bytes;
  // errno has to be read straight after the failed call, before anything else can overwrite it;
  // only a missing file means that the product is not installed.
  if (!ReadStateFile(ListPath(product), kMaxPatchListBytes, &bytes))
    return errno == ENOENT ? ERROR_UNKNOWN_PRODUCT : ERROR_BAD_CONFIGURATION;
  const std::optional<std::wstring> text = TryUtf8ToWide(bytes);
  if (!text) return ERROR_BAD_CONFIGURATION;

  std::vector<Patch> read;
  std::wstringstream lines(*text);
  std::wstring raw;
  while (std::getline(lines, raw)) {
    const std::wstring_view line = Trim(raw);
    if (line.empty() || line.front() == L'#' || line.front() == L';') continue;
    if (line.front() == L'[') {
      // A lone "[" fails here too, since its last character is also its first; the substr below
      // can therefore count on two characters or more.
      if (line.back() != L']') return ERROR_BAD_CONFIGURATION;
      const auto code = ParseBracedGuid(line.substr(1, line.size() - 2));
      if (!code) return ERROR_BAD_CONFIGURATION;
      Patch patch;
      // Formatting the parsed code again gives each code one spelling, so the duplicate check here
      // and the lookup in MsiGetPatchInfoEx can compare plain strings.
      patch.code = FormatGuid(*code);
      for (const Patch& seen : read)
        if (seen.code == patch.code) return ERROR_BAD_CONFIGURATION;
      read.push_back(std::move(patch));
      continue;
    }
    const std::size_t equals = line.find(L'=');
    // A property line needs a section above it; this check also guards `read.back()` below against
    // an empty vector.
    if (read.empty() || equals == std::wstring_view::npos || equals == 0)
      return ERROR_BAD_CONFIGURATION;
    const std::wstring name(Trim(line.substr(0, equals)));
    // Only the name is trimmed around '='. Blanks after it belong to the value, so "State= 1" is
    // refused by ParseState, while blanks at the line's end went with the trim of the whole line.
    const std::wstring value(line.substr(equals + 1));
    Patch& patch = read.back();
    if (name == INSTALLPROPERTY_PATCHSTATE) {
      if (!ParseState(value, &patch.state)) return ERROR_BAD_CONFIGURATION;
      continue;
    }
    if (patch.Property(name)) return ERROR_BAD_CONFIGURATION;
    patch.properties.emplace_back(name, value);
  }
  // The caller's list is replaced only once the whole file has been accepted; every earlier return
  // leaves it as it was.
  patches->swap(read);
  return ERROR_SUCCESS;
}

}  // namespace

UINT MsiEnumPatches(std::wstring_view product_code, DWORD index, std::wstring* patch_code,
                    std::wstring* transforms) {
  const auto product = ParseBracedGuid(product_code);
  if (!product || !patch_code || !transforms) return ERROR_INVALID_PARAMETER;
  std::vector<Patch> patches;
  if (UINT status = LoadPatches(*product, &patches); status != ERROR_SUCCESS) return status;
  DWORD position = 0;
  for (const Patch& patch : patches) {
    // The state is tested as a bit mask, and patches without the applied bit do not use up an
    // index: with states 1, 2, 1, index 1 yields the third patch and index 2 ERROR_NO_MORE_ITEMS.
    if ((patch.state & MSIPATCHSTATE_APPLIED) == 0) continue;
    if (position++ != index) continue;
    *patch_code = patch.code;
    const std::wstring* value = patch.Property(INSTALLPROPERTY_TRANSFORMS);
    *transforms = value ? *value : std::wstring();
    return ERROR_SUCCESS;
  }
  return ERROR_NO_MORE_ITEMS;
}

UINT MsiGetPatchInfoEx(std::wstring_view patch_code, std::wstring_view product_code,
                       const wchar_t* user_sid, MSIINSTALLCONTEXT context,
                       std::wstring_view property, std::wstring* value) {
  const auto patch_guid = ParseBracedGuid(patch_code);
  const auto product = ParseBracedGuid(product_code);
  if (!patch_guid || !product || !value || property.empty()) return ERROR_INVALID_PARAMETER;
  if (context != MSIINSTALLCONTEXT_MACHINE && context != MSIINSTALLCONTEXT_USERMANAGED &&
      context != MSIINSTALLCONTEXT_USERUNMANAGED)
    return ERROR_INVALID_PARAMETER;
  // The machine context takes no user.
  if (context == MSIINSTALLCONTEXT_MACHINE && user_sid && *user_sid) return ERROR_INVALID_PARAMETER;
  std::vector<Patch> patches;
  if (UINT status = LoadPatches(*product, &patches); status != ERROR_SUCCESS) return status;
  // Checked after the load, so a user context still reports an unknown product or a damaged list
  // before it reports an unknown patch.
  if (context != MSIINSTALLCONTEXT_MACHINE) return ERROR_UNKNOWN_PATCH;
  const std::wstring code = FormatGuid(*patch_guid);
  for (const Patch& patch : patches) {
    if (patch.code != code) continue;
    // Answered from the field, so a patch whose section has no State line reports the default,
    // "1".
    if (property == INSTALLPROPERTY_PATCHSTATE) {
      *value = std::to_wstring(patch.state);
      return ERROR_SUCCESS;
    }
    const std::wstring* found = patch.Property(property);
    if (found) {
      *value = *found;
      return ERROR_SUCCESS;
    }
    // A property the installer knows but the patch did not record is empty.
    for (const wchar_t* known : {INSTALLPROPERTY_LOCALPACKAGE, INSTALLPROPERTY_TRANSFORMS,
                                 INSTALLPROPERTY_INSTALLDATE, INSTALLPROPERTY_UNINSTALLABLE,
                                 INSTALLPROPERTY_DISPLAYNAME, INSTALLPROPERTY_MOREINFOURL}) {
      if (property == known) {
        value->clear();
        return ERROR_SUCCESS;
      }
    }
    return ERROR_UNKNOWN_PROPERTY;
  }
  return ERROR_UNKNOWN_PATCH;
}

UINT MsiGetPatchInfoExW(const wchar_t* patch_code, const wchar_t* product_code,
                        const wchar_t* user_sid, MSIINSTALLCONTEXT context, const wchar_t* property,
                        wchar_t* value, DWORD* size) {
  if (!patch_code || !product_code || !property || (value && !size)) return ERROR_INVALID_PARAMETER;
  std::wstring text;
  // The result goes to a local string first, so on failure neither the buffer nor `*size` is
  // touched.
  if (const UINT status =
          MsiGetPatchInfoEx(patch_code, product_code, user_sid, context, property, &text);
      status != ERROR_SUCCESS)
    return status;
  if (!size) return ERROR_SUCCESS;
  const DWORD length = static_cast<DWORD>(text.size());
  if (!value) {
    *size = length;
    return ERROR_SUCCESS;
  }
  // Equality is too short as well, because the terminator needs a place: ":Foo.mst" has 8
  // characters, so a size of 8 gives ERROR_MORE_DATA and 9 succeeds. Both report 8, and a caller
  // must add one before trying again.
  if (*size <= length) {
    *size = length;
    return ERROR_MORE_DATA;
  }
  std::wmemcpy(value, text.data(), text.size());
  value[length] = L'\0';
  *size = length;
  return ERROR_SUCCESS;
}

namespace testing {
namespace {

// Refuses text that would read back as something else: a line break would start a new line, and a
// name that begins with '[', '#' or ';' would be taken for a section or a comment. A value may be
// empty or contain '=', since the reader splits at the first one.
void RequireLine(std::wstring_view text, bool name) {
  if (text.find_first_of(L"\r\n") != std::wstring_view::npos ||
      (name && (text.empty() || text.find(L'=') != std::wstring_view::npos ||
                text.front() == L'[' || text.front() == L'#' || text.front() == L';')))
    throw std::invalid_argument("patch property cannot be stored: " + WideToUtf8(text));
}

}  // namespace

std::filesystem::path PatchListPath(std::wstring_view product_code) {
  return ListPath(RequireGuid(product_code));
}

// The whole text is built before anything is written, so a code, name or value that is refused
// leaves the existing list in place.
void SetPatches(std::wstring_view product_code, const std::vector<PatchEntry>& patches) {
  const std::filesystem::path path = PatchListPath(product_code);
  std::string text;
  for (const PatchEntry& patch : patches) {
    text += "[" + FormatGuidA(RequireGuid(patch.code)) + "]\n";
    text += "State=" + std::to_string(patch.state) + "\n";
    for (const auto& [name, value] : patch.properties) {
      RequireLine(name, true);
      RequireLine(value, false);
      text += WideToUtf8(name) + "=" + WideToUtf8(value) + "\n";
    }
  }
  detail::WriteOwnerOnlyTable(path, text);
}

// A malformed code still throws, from PatchListPath; the outcome of the removal itself is dropped,
// so a product that has no list is no error.
void RemoveProduct(std::wstring_view product_code) {
  std::error_code ec;
  std::filesystem::remove(PatchListPath(product_code), ec);
}

}  // namespace testing

}  // namespace platform::msi
