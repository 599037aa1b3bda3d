/*
 * Loads and saves the settings sections and policies, one XML file per section id. A load opens
 * the file, checks the root name and lets a holder read the contents; a save has the holder write
 * a document, stores the bytes under a temporary name and then puts that file in place of the real
 * one. A load can itself save: when a secret was found in clear, and for settings also when no
 * file exists. A missing policy stays missing instead. XML errors are passed to ThrowDomAsWin32,
 * while other failures of a save are logged and thrown on.
 */
#include "velta/detail/section_files.h"

#include <stdexcept>

#include "platform/base/error.h"
#include "platform/base/text.h"
#include "platform/fs/file.h"
#include "platform/fs/operations.h"
#include "platform/xml/dom.h"
#include "settings/section_file.h"
#include "settings/store/default_holders.h"
#include "settings/store/section_name.h"
#include "tool/system/error.h"
#include "velta/detail/settings_log.h"
#include "velta/detail/storage_api.h"

namespace VELTA::BL::detail {

namespace {

// Prevention is read, and written by the save that SetSettings uses, through
// the libxml2 container.
constexpr std::uint32_t kPreventionSection = 22;

std::wstring WideSectionName(std::uint32_t id) {
  return platform::AnsiToWide(Settings::SectionName(id));
}

void CreateFolder(const std::wstring& folder) {
  platform::fs::CreateDirectories(folder);
}

// The store's section and policy documents go through the settings library's
// one document path: the back end the section's files use, its root name check.
std::vector<std::uint8_t> RenderSectionDocument(
    std::uint32_t id, bool libxml, const std::wstring& urn,
    const std::function<void(cctool::Serialization::IContainer&)>& write) {
  auto document = Settings::SectionDocument::Create(
      WideSectionName(id), libxml ? Settings::XmlBackEnd::Libxml : Settings::XmlBackEnd::Dom, urn);
  write(document.Root());
  return document.Bytes();
}

// Reads a stored section or policy document from its open file into the
// holder after the root name check. Returns true when a secret was stored in
// clear (a file written before secrets were protected), so that the caller
// saves it again.
template <class Holder>
bool ReadDocument(StoredFileOpen& file, std::uint32_t id, Holder& holder, bool fast_path,
                  const char* mismatch_text) {
  // The two back ends differ in their input: libxml2 parses the raw bytes of the file, the other
  // path takes a document already parsed. Both check the root name before the holder reads
  // anything, and mismatch_text is used by the second path only.
  if (fast_path) {
    const auto document = Settings::SectionDocument::Parse(
        ReadConfigurationFile(file), WideSectionName(id), Settings::XmlBackEnd::Libxml);
    return holder.ReadStored(document.Root());
  }
  const auto document = Settings::SectionDocument::FromDom(ReadStoredDocument(file),
                                                           WideSectionName(id), mismatch_text);
  return holder.ReadStored(document.Root());
}

// Shared by both settings saves, which differ in the back end for Prevention and in the names and
// numbers they report. Returns the path of the section file.
std::wstring SaveSection(const Settings::SettingsHolderBase& holder, bool fast,
                         const char* function, int line) {
  const std::uint32_t id = holder.GetSectionId();
  const std::wstring name = WideSectionName(id);
  // A fresh UUID in the name keeps two saves of one section from writing to the same temporary
  // file. It lies in the settings folder, next to the file it will replace.
  const std::wstring temporary = GetSettingsFolder() + name + L"_" + NewUuidString() + L".xml";
  const auto write = [&](cctool::Serialization::IContainer& c) { holder.WriteStored(c); };
  try {
    // libxml2 is used only when both conditions hold: section 22 from SaveSettingsFast goes
    // through it, section 22 from SaveSettings and all other ids do not. Rendering is complete
    // before the disk is touched, so a holder that fails to write leaves no file behind.
    const auto bytes =
        RenderSectionDocument(id, fast && id == kPreventionSection, kSettingsNamespaceUrn, write);
    CreateFolder(GetSettingsFolder());
    WriteFileBytes(temporary, bytes);
  } catch (const platform::xml::DomError& e) {
    ThrowDomAsWin32(e, line);
  } catch (const std::exception&) {
    VELTA_BL_LOG(200) << function << " failed: section = " << id;
    throw;
  }
  const std::wstring path = SectionFilePath(id);
  // Reached only after the temporary file was written without an exception; until then the old
  // section file stays as it was.
  TryReplaceFile(path, temporary);
  VELTA_BL_LOG(400) << function << " successfully finished: section = " << name;
  return path;
}

}  // namespace

std::wstring SectionFilePath(std::uint32_t id) {
  return GetSettingsFolder() + WideSectionName(id) + L".xml";
}
std::wstring PolicyFilePath(std::uint32_t id) {
  return GetPolicyFolder() + WideSectionName(id) + L".xml";
}

std::shared_ptr<Settings::SettingsHolderBase> LoadSettingsFast(std::uint32_t id) {
  static constexpr const char* kName = "VELTA::BL::detail::LoadSettingsFast";
  try {
    auto holder = CreateDefaultSettingsHolder(id);
    // Only a missing file is answered with the defaults; a file that exists
    // but cannot be read fails the load and is left alone.
    StoredFileOpen file(SectionFilePath(id));
    // The order of the two tests matters: without a file the read is skipped and the untouched
    // defaults are saved. With a file, the save happens only when ReadDocument reports a secret
    // stored in clear.
    if (file.FoundNoFile() ||
        ReadDocument(file, id, *holder, id == kPreventionSection, "invalid section name: ")) {
      // This is the plain save, so a Prevention section that was read through libxml2 is written
      // here through the other back end.
      SaveSettings(*holder);
    }
    return holder;
  } catch (const platform::xml::DomError& e) {
    ThrowDomAsWin32(e, 807);
  } catch (const std::exception&) {
    VELTA_BL_LOG(200) << kName << " failed: section = " << id;
    throw;
  }
}

std::wstring SaveSettings(const Settings::SettingsHolderBase& holder) {
  return SaveSection(holder, false, "VELTA::BL::detail::SaveSettings", 617);
}

std::wstring SaveSettingsFast(const Settings::SettingsHolderBase& holder) {
  return SaveSection(holder, true, "VELTA::BL::detail::SaveSettingsFast", 686);
}

void ThrowPolicyNotFound(std::uint32_t id) {
  throw error::win32exception(
      ERROR_FILE_NOT_FOUND, kStorageSource, 886,
      "Policy was not found: path=" + platform::WideToAnsi(PolicyFilePath(id)));
}

// For callers that need the policy: the null that FindPolicy gives for a missing file becomes a
// win32exception with ERROR_FILE_NOT_FOUND and the path.
std::shared_ptr<Settings::PolicyHolderBase> LoadPolicy(std::uint32_t id) {
  auto holder = FindPolicy(id);
  if (!holder) ThrowPolicyNotFound(id);
  return holder;
}

// Returns null when there is no policy file and creates none, unlike LoadSettingsFast, which
// writes defaults. A file that exists but cannot be read ends in an exception, so null is not a
// sign of damage.
std::shared_ptr<Settings::PolicyHolderBase> FindPolicy(std::uint32_t id) {
  StoredFileOpen file(PolicyFilePath(id));
  if (file.FoundNoFile()) return nullptr;
  auto holder = CreateDefaultPolicyHolder(id);
  try {
    if (ReadDocument(file, id, *holder, id == kPreventionSection,
                     "Invalid policy section name: ")) {
      // Rewrites the file because a secret in it was stored in clear. If this save throws, the
      // load fails with it.
      SavePolicyFast(*holder);
    }
  } catch (const platform::xml::DomError& e) {
    ThrowDomAsWin32(e, 919);
  }
  return holder;
}

// Same steps as a section save, with the policy folder and namespace. There is no slow variant, so
// Prevention is written through libxml2 here every time.
void SavePolicyFast(const Settings::PolicyHolderBase& holder) {
  static constexpr const char* kName = "VELTA::BL::detail::SavePolicyFast";
  const std::uint32_t id = holder.GetSectionId();
  const std::wstring name = WideSectionName(id);
  try {
    const std::wstring temporary = GetPolicyFolder() + name + L"_" + NewUuidString() + L".xml";
    const auto write = [&](cctool::Serialization::IContainer& c) { holder.WriteStored(c); };
    const auto bytes =
        RenderSectionDocument(id, id == kPreventionSection, kPolicyNamespaceUrn, write);
    CreateFolder(GetPolicyFolder());
    WriteFileBytes(temporary, bytes);
    TryReplaceFile(PolicyFilePath(id), temporary);
    VELTA_BL_LOG(400) << kName << " successfully finished: section = " << name;
  } catch (const platform::xml::DomError& e) {
    ThrowDomAsWin32(e, 1002);
  } catch (const std::exception&) {
    VELTA_BL_LOG(200) << kName << " failed: section = " << id;
    throw;
  }
}

// The two results are read together: true with existed false means there was nothing to remove,
// true with existed true means the file was deleted, and false means a failure that was logged. If
// the existence check itself throws, existed keeps the value the caller gave it.
bool RemovePolicy(std::uint32_t id, bool& existed) {
  const std::wstring path = PolicyFilePath(id);
  try {
    existed = StoredFileExists(path);
    if (!existed) return true;
    if (const DWORD code = platform::fs::DeleteFile(path); code != ERROR_SUCCESS) {
      throw error::win32exception(code, kStorageSource, 1037, platform::WideToAnsi(path));
    }
    return true;
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "VELTA::BL::detail::RemovePolicy"
                      << " failed: section = " << id << ", " << e.what();
    return false;
  }
}

}  // namespace VELTA::BL::detail
