#include "tavsen/security/token_summary.h"

#include <atomic>
#include <string>

#include "platform/kernel/access.h"
#include "tavsen/kernel/registry_values.h"
#include "tavsen/kernel/volume_access.h"
#include "tavsen/security/logon_sessions.h"
#include "tavsen/security/sids.h"

namespace tavsen {

namespace k = platform::kernel;

namespace {

constexpr NTSTATUS kStatusNotSameDevice = static_cast<NTSTATUS>(0xC00000D4u);

std::atomic<k::PFLT_FILTER> g_driverFilter{nullptr};

struct KnownService {
  const char* image;
  const char16_t* service;
  bool tryNext;
};
constexpr KnownService kKnownServices[] = {
    {"velta.exe", u"velta", false},   {"torvel.exe", u"tiburn", true},
    {"torvel.exe", u"dorran", false}, {"zanfs.exe", u"zanfs", false},
    {"ulq.exe", u"ulq", false},
};

char16_t Upper(char16_t c) {
  return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Upper(a[i]) != Upper(b[i])) return false;
  }
  return true;
}

// The file an ImagePath names: a quoted path up to its closing quote, else
// the text up to the first argument after the ".exe".
std::u16string ImageFileOf(std::u16string path) {
  if (!path.empty() && path.front() == u'"') {
    const size_t close = path.find(u'"', 1);
    return path.substr(1, close == std::u16string::npos ? std::u16string::npos : close - 1);
  }
  for (size_t at = 0; (at = path.find(u' ', at)) != std::u16string::npos; ++at) {
    if (at >= 4 && EqualNoCase(std::u16string_view(path).substr(at - 4, 4), u".exe")) {
      return path.substr(0, at);
    }
  }
  return path;
}

// STATUS_SUCCESS when the service's ImagePath is the process's image file.
NTSTATUS MatchServiceImage(const KnownService& entry, k::PFILE_OBJECT imageFile) {
  UNICODE_STRING service;
  k::RtlInitUnicodeString(&service, entry.service);
  HANDLE key = nullptr;
  if (!NT_SUCCESS(TavsenOpenRegistryKey(&service, &key))) return STATUS_OBJECT_NAME_NOT_FOUND;
  UNICODE_STRING valueName;
  k::RtlInitUnicodeString(&valueName, u"ImagePath");
  UNICODE_STRING value{};
  NTSTATUS status = TavsenQueryStringValue(key, &valueName, &value, kTagRegistryString);
  k::ZwClose(key);
  if (!NT_SUCCESS(status)) return STATUS_OBJECT_NAME_NOT_FOUND;
  std::u16string path = k::KsimToText(&value);
  TavsenFreeStringBuffer(&value, kTagRegistryString);
  if (path.size() > 3) path = ImageFileOf(path);
  const std::u16string image(entry.image,
                             entry.image + std::char_traits<char>::length(entry.image));
  if (path.size() < image.size() ||
      !EqualNoCase(std::u16string_view(path).substr(path.size() - image.size()), image)) {
    return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  std::u16string ntPath = u"\\??\\" + path;
  UNICODE_STRING name{static_cast<USHORT>(ntPath.size() * 2),
                      static_cast<USHORT>(ntPath.size() * 2), ntPath.data()};
  k::OBJECT_ATTRIBUTES attributes;
  k::InitializeObjectAttributes(&attributes, &name, k::OBJ_KERNEL_HANDLE | k::OBJ_CASE_INSENSITIVE,
                                nullptr, nullptr);
  k::IO_STATUS_BLOCK io{};
  HANDLE handle = nullptr;
  k::PFILE_OBJECT file = nullptr;
  constexpr ULONG kSynchronousNonAlert = 0x20;
  status = TavsenCreateFile(
      g_driverFilter.load(), nullptr, &handle, &file, k::FILE_READ_ATTRIBUTES | k::SYNCHRONIZE,
      &attributes, &io, nullptr, 0, k::FILE_SHARE_READ | k::FILE_SHARE_WRITE | k::FILE_SHARE_DELETE,
      k::FILE_OPEN, kSynchronousNonAlert, nullptr, 0, k::IO_IGNORE_SHARE_ACCESS_CHECK);
  if (!NT_SUCCESS(status)) return status;
  // The same image section: both file objects are the same file's stream.
  const void* opened =
      file->SectionObjectPointer ? file->SectionObjectPointer->ImageSectionObject : nullptr;
  const void* mapped = imageFile && imageFile->SectionObjectPointer
                           ? imageFile->SectionObjectPointer->ImageSectionObject
                           : nullptr;
  status = opened && opened == mapped ? STATUS_SUCCESS : kStatusNotSameDevice;
  k::ObDereferenceObject(file);
  k::FltClose(handle);
  return status;
}

}  // namespace

NTSTATUS TavsenQueryCallerTokenUser(k::TOKEN_USER** user, ULONG* location) {
  *user = nullptr;
  k::SECURITY_SUBJECT_CONTEXT subject;
  k::SeCaptureSubjectContext(&subject);
  k::PACCESS_TOKEN token = k::SeQuerySubjectContextToken(&subject);
  void* info = nullptr;
  NTSTATUS status =
      token ? k::SeQueryInformationToken(token, k::TokenUser, &info) : k::STATUS_NO_TOKEN;
  k::SeReleaseSubjectContext(&subject);
  if (!NT_SUCCESS(status)) {
    *location = 22;
    return status;
  }
  *user = static_cast<k::TOKEN_USER*>(info);
  return STATUS_SUCCESS;
}

void TavsenSetDriverFilter(k::PFLT_FILTER filter) {
  g_driverFilter = filter;
}

NTSTATUS TavsenCheckKnownService(k::PEPROCESS process, k::PFILE_OBJECT imageFile, ULONG* flags) {
  const char* imageName = k::PsGetProcessImageFileName(process);
  if (!imageName) return STATUS_OBJECT_NAME_NOT_FOUND;
  const std::u16string name(imageName, imageName + std::char_traits<char>::length(imageName));
  NTSTATUS status = STATUS_OBJECT_NAME_NOT_FOUND;
  for (size_t i = 0; i < std::size(kKnownServices); ++i) {
    const KnownService& entry = kKnownServices[i];
    const std::u16string image(entry.image,
                               entry.image + std::char_traits<char>::length(entry.image));
    if (!EqualNoCase(name, image)) continue;
    status = MatchServiceImage(entry, imageFile);
    if (NT_SUCCESS(status)) {
      *flags |= kSummaryKnownService;
      return status;
    }
    const bool next = status == STATUS_OBJECT_NAME_NOT_FOUND || status == kStatusNotSameDevice;
    if (!(next && entry.tryNext)) return status;
  }
  return status;
}

NTSTATUS TavsenQueryProcessTokenInfo(k::PEPROCESS process, void* imageFile, ULONG options,
                                     TavsenTokenSummary* summary) {
  summary->location = 0;
  k::PACCESS_TOKEN token = k::PsReferencePrimaryToken(process);
  if (!token) {
    summary->location = 19;
    return k::STATUS_NO_TOKEN;
  }
  NTSTATUS status = k::SeQueryAuthenticationIdToken(token, &summary->logonSession);
  if (status != STATUS_SUCCESS) summary->location = 20;
  if (status == STATUS_SUCCESS) {
    void* info = nullptr;
    status = k::SeQueryInformationToken(token, k::TokenPrivileges, &info);
    if (status == STATUS_SUCCESS) {
      summary->privileges = static_cast<k::TOKEN_PRIVILEGES*>(info);
      summary->privilegesSize = summary->privileges->PrivilegeCount * 12 + 4;
    } else {
      summary->location = 24;
    }
  }
  if (status == STATUS_SUCCESS && !(options & kTokenInfoShortForm)) {
    void* info = nullptr;
    status = k::SeQueryInformationToken(token, k::TokenUser, &info);
    if (status == STATUS_SUCCESS) {
      summary->user = static_cast<k::TOKEN_USER*>(info);
      status = k::SeQueryInformationToken(token, k::TokenGroups, &info);
      if (status == STATUS_SUCCESS) {
        summary->groups = static_cast<k::TOKEN_GROUPS*>(info);
      } else {
        summary->location = 23;
      }
    } else {
      summary->location = 22;
    }
    if (status == STATUS_SUCCESS && (options & kTokenInfoTrustedInstaller)) {
      PSID trusted = TavsenTrustedInstallerSid();
      BOOLEAN member = 0;
      status = trusted ? TavsenIsTokenMember(token, trusted, &member) : STATUS_SUCCESS;
      if (status != STATUS_SUCCESS) {
        summary->location = 27;
      } else if (member) {
        summary->flags |= kSummaryTrustedInstaller;
      }
    }
    if (status == STATUS_SUCCESS && (options & kTokenInfoKnownService) && imageFile &&
        !(TavsenParameterFlags() & kParameterDisableCheckForKnownServices)) {
      // Not being a known service (or failing to tell) never fails the summary.
      TavsenCheckKnownService(process, static_cast<k::PFILE_OBJECT>(imageFile), &summary->flags);
      summary->location = 0;
    }
    if (status == STATUS_SUCCESS) {
      ULONG flags = 0;
      status = TavsenResolveLogonType(summary->logonSession, &summary->logonType, &flags,
                                      &summary->location);
      summary->flags |= flags;
      if (status == STATUS_SUCCESS) summary->sessionId = k::PsGetProcessSessionId(process);
    }
  }
  k::PsDereferencePrimaryToken(token);
  if (status != STATUS_SUCCESS) {
    TavsenFreeTokenSummary(summary, 0);
    summary->logonSession = k::LUID{};
    if (!(options & kTokenInfoShortForm)) summary->logonType = 0;
  }
  return status;
}

void TavsenFreeTokenSummary(TavsenTokenSummary* summary, ULONG options) {
  if (summary->privileges) k::ExFreePool(summary->privileges);
  summary->privileges = nullptr;
  summary->privilegesSize = 0;
  if (!(options & kTokenInfoShortForm)) {
    if (summary->user) k::ExFreePool(summary->user);
    if (summary->groups) k::ExFreePool(summary->groups);
    summary->user = nullptr;
    summary->groups = nullptr;
  }
}

bool TavsenCompareTokenSummaries(const TavsenTokenSummary& recorded,
                                 const TavsenTokenSummary& current, ULONG* changeMask) {
  ULONG mask = 0;
  if (recorded.logonSession.LowPart != current.logonSession.LowPart ||
      recorded.logonSession.HighPart != current.logonSession.HighPart) {
    mask |= 0x2;
  }
  ULONG countA = recorded.privileges ? recorded.privileges->PrivilegeCount : 0;
  ULONG countB = current.privileges ? current.privileges->PrivilegeCount : 0;
  const k::LUID_AND_ATTRIBUTES* a = recorded.privileges ? recorded.privileges->Privileges : nullptr;
  const k::LUID_AND_ATTRIBUTES* b = current.privileges ? current.privileges->Privileges : nullptr;
  if (!TavsenEqualPrivilegeSets(a, countA, b, countB)) mask |= 0x4;
  *changeMask = mask;
  return mask != 0;
}

}  // namespace tavsen
