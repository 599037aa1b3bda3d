#include "tavsen/filter/file_helpers.h"

#include <atomic>
#include <cstring>
#include <string_view>

#include "platform/kernel/process.h"
#include "platform/kernel/runtime.h"
#include "platform/kernel/wmi.h"
#include "tavsen/filter/contexts.h"
#include "tavsen/kernel/volume_access.h"

namespace tavsen {
namespace k = platform::kernel;

namespace {

constexpr NTSTATUS STATUS_INFO_LENGTH_MISMATCH_HERE = static_cast<NTSTATUS>(0xC0000004u);
constexpr NTSTATUS STATUS_NO_MEMORY = static_cast<NTSTATUS>(0xC000009Au);
constexpr NTSTATUS STATUS_INVALID_PARAMETER_MIX = static_cast<NTSTATUS>(0xC0000030u);
constexpr ULONG FILE_OPEN_FOR_BACKUP_INTENT = 0x00004000;
constexpr ULONG FILE_SYNCHRONOUS_IO_NONALERT = 0x00000020;

std::atomic<ULONG> g_kindCounters[13];
std::atomic<ULONG> g_trimmedCounter{0};
std::atomic<ULONG> g_invalidCounter{0};

UNICODE_STRING View(std::u16string_view text) {
  const auto bytes = static_cast<USHORT>(text.size() * 2);
  return UNICODE_STRING{bytes, bytes, const_cast<char16_t*>(text.data())};
}

UNICODE_STRING Sub(PCUNICODE_STRING s, USHORT offsetChars, USHORT lengthChars) {
  const auto bytes = static_cast<USHORT>(lengthChars * 2);
  return UNICODE_STRING{bytes, bytes, s->Buffer + offsetChars};
}

USHORT Chars(PCUNICODE_STRING s) {
  return static_cast<USHORT>(s->Length / 2);
}

bool HasPrefix(PCUNICODE_STRING s, std::u16string_view prefix) {
  UNICODE_STRING p = View(prefix);
  return k::RtlPrefixUnicodeString(&p, s, k::TRUE) != k::FALSE;
}

bool HasSuffix(PCUNICODE_STRING s, std::u16string_view suffix) {
  if (Chars(s) < suffix.size()) return false;
  UNICODE_STRING tail =
      Sub(s, static_cast<USHORT>(Chars(s) - suffix.size()), static_cast<USHORT>(suffix.size()));
  UNICODE_STRING wanted = View(suffix);
  return k::RtlEqualUnicodeString(&tail, &wanted, k::TRUE) != k::FALSE;
}

bool EqualsNoCase(PCUNICODE_STRING s, std::u16string_view text) {
  UNICODE_STRING wanted = View(text);
  return k::RtlEqualUnicodeString(s, &wanted, k::TRUE) != k::FALSE;
}

// The name without its volume part.
UNICODE_STRING VolumeRelative(const k::FLT_FILE_NAME_INFORMATION* name) {
  const USHORT skip = std::min(name->Volume.Length, name->Name.Length);
  const auto rest = static_cast<USHORT>(name->Name.Length - skip);
  return UNICODE_STRING{rest, rest, name->Name.Buffer + skip / 2};
}

}  // namespace

// ---- Volumes and instances -------------------------------------------------

NTSTATUS TavsenGetVolumeInstance(k::PFLT_FILTER filter, k::PFILE_OBJECT fileObject,
                                 k::PFLT_INSTANCE* instance) {
  k::PFLT_VOLUME volume = nullptr;
  NTSTATUS status = k::FltGetVolumeFromFileObject(filter, fileObject, &volume);
  if (!NT_SUCCESS(status)) return status;
  status = k::FltGetVolumeInstanceFromName(filter, volume, nullptr, instance);
  k::FltObjectDereference(volume);
  return status;
}

NTSTATUS TavsenGetSystemDirectoryInstance(k::PFLT_FILTER filter, UNICODE_STRING* name,
                                          k::PFLT_INSTANCE* instance) {
  static constexpr std::u16string_view kSystemDirectory = u"\\SystemRoot\\System32";
  UNICODE_STRING path = View(kSystemDirectory);
  k::OBJECT_ATTRIBUTES attributes{};
  attributes.Length = sizeof attributes;
  attributes.ObjectName = &path;
  attributes.Attributes = k::OBJ_KERNEL_HANDLE | k::OBJ_CASE_INSENSITIVE;
  HANDLE handle = nullptr;
  k::PFILE_OBJECT fileObject = nullptr;
  k::IO_STATUS_BLOCK io{};
  NTSTATUS status = TavsenCreateFile(
      filter, nullptr, &handle, &fileObject, k::GENERIC_READ, &attributes, &io, nullptr, 0,
      k::FILE_SHARE_READ | k::FILE_SHARE_WRITE, k::FILE_OPEN,
      k::FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_FOR_BACKUP_INTENT, nullptr,
      0, k::IO_IGNORE_SHARE_ACCESS_CHECK);
  if (!NT_SUCCESS(status)) return status;
  k::PFLT_INSTANCE found = nullptr;
  status = TavsenGetVolumeInstance(filter, fileObject, &found);
  if (NT_SUCCESS(status)) {
    k::PFLT_FILE_NAME_INFORMATION info = nullptr;
    status = k::FltGetFileNameInformationUnsafe(
        fileObject, found, k::FLT_FILE_NAME_NORMALIZED | k::FLT_FILE_NAME_QUERY_DEFAULT, &info);
    if (NT_SUCCESS(status)) {
      UNICODE_STRING copy{};
      status = TavsenCopyString(&info->Name, kTagSystemDirectoryName, &copy);
      k::FltReleaseFileNameInformation(info);
      if (NT_SUCCESS(status)) {
        *name = copy;
        *instance = found;
        found = nullptr;
      }
    }
    if (found) k::FltObjectDereference(found);
  }
  k::ObDereferenceObject(fileObject);
  k::FltClose(handle);
  return status;
}

NTSTATUS TavsenIsBootPartition(k::PFLT_VOLUME volume, bool* boot) {
  ULONG flags = 0;
  const NTSTATUS status = TavsenQueryDiskDeviceFlags(volume, &flags);
  if (NT_SUCCESS(status)) *boot = (flags & k::DO_SYSTEM_BOOT_PARTITION) != 0;
  return status;
}

// ---- File facts ------------------------------------------------------------

NTSTATUS TavsenQueryNetworkOpenInformation(k::PFLT_INSTANCE instance, k::PFILE_OBJECT fileObject,
                                           k::FILE_NETWORK_OPEN_INFORMATION* info) {
  k::RTL_OSVERSIONINFOW version{};
  version.dwOSVersionInfoSize = sizeof version;
  if (NT_SUCCESS(k::RtlGetVersion(&version)) && version.dwBuildNumber >= 9200) {
    k::FILE_NETWORK_OPEN_INFORMATION direct{};
    ULONG returned = 0;
    const NTSTATUS status = TavsenQueryFileInformationSync(
        instance, fileObject, &direct, sizeof direct, k::FileNetworkOpenInformation, &returned);
    if (NT_SUCCESS(status) && returned == sizeof direct) {
      *info = direct;
      return STATUS_SUCCESS;
    }
    // Older file systems do not know the class: assemble it below.
  }
  k::FILE_BASIC_INFORMATION basic{};
  ULONG returned = 0;
  NTSTATUS status = TavsenQueryFileInformationSync(instance, fileObject, &basic, sizeof basic,
                                                   k::FileBasicInformation, &returned);
  if (!NT_SUCCESS(status)) return status;
  k::FILE_STANDARD_INFORMATION standard{};
  status = TavsenQueryFileInformationSync(instance, fileObject, &standard, sizeof standard,
                                          k::FileStandardInformation, &returned);
  if (!NT_SUCCESS(status)) return status;
  info->CreationTime = basic.CreationTime;
  info->LastAccessTime = basic.LastAccessTime;
  info->LastWriteTime = basic.LastWriteTime;
  info->ChangeTime = basic.ChangeTime;
  info->AllocationSize = standard.AllocationSize;
  info->EndOfFile = standard.EndOfFile;
  info->FileAttributes = basic.FileAttributes;
  return STATUS_SUCCESS;
}

NTSTATUS TavsenQueryFileId(k::PCFLT_RELATED_OBJECTS objects, bool* metafile, ULONG64* fileId) {
  k::FILE_INTERNAL_INFORMATION internal{};
  ULONG returned = 0;
  const NTSTATUS status =
      TavsenQueryFileInformationSync(objects->Instance, objects->FileObject, &internal,
                                     sizeof internal, k::FileInternalInformation, &returned);
  if (!NT_SUCCESS(status)) return status;
  const auto id = static_cast<ULONG64>(internal.IndexNumber.QuadPart);
  const ULONG64 record = id & 0xFFFFFFFFFFFFull;
  if (record < 12 && record != 3 && record != 5) *metafile = true;
  *fileId = id;
  return STATUS_SUCCESS;
}

NTSTATUS TavsenQueryFileSecurity(k::PFLT_INSTANCE instance, k::PFILE_OBJECT fileObject,
                                 ULONG securityInformation, void** descriptor, ULONG* length) {
  void* buffer = nullptr;
  ULONG size = 0;
  for (;;) {
    ULONG needed = 0;
    const NTSTATUS status =
        k::FltQuerySecurityObject(instance, fileObject, securityInformation, buffer, size, &needed);
    if (status == STATUS_BUFFER_TOO_SMALL && needed > size) {
      TavsenFreeTagged(buffer, kTagFileSecurity);
      buffer = TavsenAllocateTagged(needed, k::PagedPool, kTagFileSecurity);
      if (!buffer) return STATUS_NO_MEMORY;
      size = needed;
      continue;
    }
    if (!NT_SUCCESS(status)) {
      TavsenFreeTagged(buffer, kTagFileSecurity);
      return status;
    }
    if (needed == 0 && buffer == nullptr) size = 0;
    if (size == 0) {
      TavsenFreeTagged(buffer, kTagFileSecurity);
      buffer = nullptr;
    }
    *descriptor = buffer;
    *length = size;
    return STATUS_SUCCESS;
  }
}

NTSTATUS TavsenQueryStreamInformation(k::PFLT_INSTANCE instance, k::PFILE_OBJECT fileObject,
                                      void** out, ULONG* length) {
  ULONG size = 2048;
  for (;;) {
    void* buffer = TavsenAllocateTagged(size, k::PagedPool, kTagStreamInformation);
    if (!buffer) return STATUS_NO_MEMORY;
    ULONG returned = 0;
    const NTSTATUS status = TavsenQueryFileInformationSync(instance, fileObject, buffer, size,
                                                           k::FileStreamInformation, &returned);
    if ((status == STATUS_BUFFER_OVERFLOW || status == STATUS_BUFFER_TOO_SMALL) &&
        size < 0x40000000) {
      TavsenFreeTagged(buffer, kTagStreamInformation);
      size *= 2;
      continue;
    }
    if (!NT_SUCCESS(status)) {
      TavsenFreeTagged(buffer, kTagStreamInformation);
      return status;
    }
    if (returned < offsetof(k::FILE_STREAM_INFORMATION, StreamName) + 8) {
      TavsenFreeTagged(buffer, kTagStreamInformation);
      return STATUS_INFO_LENGTH_MISMATCH_HERE;
    }
    *out = buffer;
    *length = returned;
    return STATUS_SUCCESS;
  }
}

bool TavsenIsZoneIdentifierName(PCUNICODE_STRING name) {
  static constexpr std::u16string_view kZone = u":Zone.Identifier";
  if (!name || !name->Buffer || !HasPrefix(name, kZone)) return false;
  UNICODE_STRING rest =
      Sub(name, static_cast<USHORT>(kZone.size()), static_cast<USHORT>(Chars(name) - kZone.size()));
  return rest.Length == 0 || EqualsNoCase(&rest, u":$DATA");
}

bool TavsenFindZoneIdentifierStream(const void* streams, ULONG length, LONGLONG* streamSize,
                                    ULONG* entryCount) {
  constexpr ULONG kFixed = offsetof(k::FILE_STREAM_INFORMATION, StreamName);
  const auto* base = static_cast<const UCHAR*>(streams);
  ULONG offset = 0;
  ULONG count = 0;
  bool found = false;
  // Each entry must lie wholly inside the buffer: the list is the file
  // system's answer, but a short answer must not take the walk past its end.
  while (base && offset + kFixed <= length) {
    k::FILE_STREAM_INFORMATION entry;
    std::memcpy(&entry, base + offset, kFixed);
    if (entry.StreamNameLength > length - offset - kFixed) break;
    ++count;
    if (!found) {
      UNICODE_STRING name{static_cast<USHORT>(entry.StreamNameLength),
                          static_cast<USHORT>(entry.StreamNameLength),
                          reinterpret_cast<char16_t*>(const_cast<UCHAR*>(base + offset + kFixed))};
      if (entry.StreamNameLength <= 0xFFFF && TavsenIsZoneIdentifierName(&name)) {
        found = true;
        *streamSize = entry.StreamSize.QuadPart;
      }
    }
    if (entry.NextEntryOffset == 0) break;
    if (entry.NextEntryOffset > length - offset) break;
    offset += entry.NextEntryOffset;
  }
  *entryCount = count;
  return found;
}

// ---- USN -------------------------------------------------------------------

NTSTATUS TavsenReadFileUsnRecord(k::PFLT_INSTANCE instance, k::PFILE_OBJECT fileObject,
                                 ULONG nameLength, void** record) {
  const ULONG size = nameLength + 60;
  void* buffer = TavsenAllocateTagged(size, k::PagedPool, kTagUsnRecord);
  if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
  ULONG returned = 0;
  const NTSTATUS status = k::FltFsControlFile(instance, fileObject, k::FSCTL_READ_FILE_USN_DATA,
                                              nullptr, 0, buffer, size, &returned);
  if (!NT_SUCCESS(status)) {
    TavsenFreeTagged(buffer, kTagUsnRecord);
    return status;
  }
  *record = buffer;
  return STATUS_SUCCESS;
}

NTSTATUS TavsenQueryUsnJournal(k::PFLT_FILTER filter, k::PFLT_INSTANCE instance, ULONG64* journalId,
                               LONGLONG* nextUsn, LONGLONG* firstUsn) {
  HANDLE handle = nullptr;
  k::PFILE_OBJECT volume = nullptr;
  NTSTATUS status = TavsenOpenVolume(filter, instance, &handle, &volume);
  if (!NT_SUCCESS(status)) return status;
  struct {
    ULONG64 UsnJournalID;
    LONGLONG FirstUsn;
    LONGLONG NextUsn;
    LONGLONG LowestValidUsn;
    LONGLONG MaxUsn;
    ULONG64 MaximumSize;
    ULONG64 AllocationDelta;
  } data{};
  static_assert(sizeof data == 56);
  ULONG returned = 0;
  status = k::FltFsControlFile(instance, volume, k::FSCTL_QUERY_USN_JOURNAL, nullptr, 0, &data,
                               sizeof data, &returned);
  if (NT_SUCCESS(status)) {
    if (journalId) *journalId = data.UsnJournalID;
    if (nextUsn) *nextUsn = data.NextUsn;
    if (firstUsn) *firstUsn = data.FirstUsn;
  }
  k::ObDereferenceObject(volume);
  k::FltClose(handle);
  return status;
}

NTSTATUS TavsenWriteUsnCloseRecord(k::PFLT_INSTANCE instance, k::PFILE_OBJECT fileObject,
                                   LONGLONG* usn) {
  LONGLONG written = 0;
  ULONG returned = 0;
  const NTSTATUS status = k::FltFsControlFile(instance, fileObject, k::FSCTL_WRITE_USN_CLOSE_RECORD,
                                              nullptr, 0, &written, sizeof written, &returned);
  if (NT_SUCCESS(status)) *usn = written;
  return status;
}

// ---- Names -----------------------------------------------------------------

NTSTATUS TavsenClassifyRemotePath(PCUNICODE_STRING input, ULONG* kind) {
  *kind = kRemotePathOrdinary;
  if (!input || !input->Buffer || input->Length < 2) {
    ++g_invalidCounter;
    return STATUS_OBJECT_PATH_INVALID;
  }
  UNICODE_STRING name = *input;
  name.Length &= static_cast<USHORT>(~1u);
  bool trimmed = false;
  while (name.Length >= 2 && name.Buffer[name.Length / 2 - 1] == u'\\') {
    name.Length -= 2;
    trimmed = true;
  }
  if (trimmed) ++g_trimmedCounter;
  static constexpr std::u16string_view kRdpDr = u"\\;RdpDr";
  static constexpr std::u16string_view kScard = u"\\TSCLIENT\\SCARD";
  UNICODE_STRING terminal = name;
  if (HasPrefix(&name, kRdpDr) && Chars(&name) > kRdpDr.size() + kScard.size()) {
    terminal = Sub(&name, static_cast<USHORT>(kRdpDr.size()),
                   static_cast<USHORT>(Chars(&name) - kRdpDr.size()));
  }
  ULONG found = kRemotePathOrdinary;
  if (HasPrefix(&terminal, kScard)) {
    found = 12;
  } else if (name.Length > 2 && name.Buffer[1] == u';') {
    static constexpr struct {
      std::u16string_view suffix;
      ULONG kind;
    } kRedirectors[] = {
        {u"\\;Csc", 8},
        {u"\\;RdpDr", 6},
        {u"\\;Csc\\.\\.", 7},
        {u"\\;LanmanRedirector", 9},
        {u"\\;WebDavRedirector", 10},
        {u"\\;MailslotRedirector", 11},
    };
    for (const auto& r : kRedirectors) {
      if (HasSuffix(&name, r.suffix)) {
        found = r.kind;
        break;
      }
    }
  }
  if (found == kRemotePathOrdinary) {
    static constexpr struct {
      std::u16string_view suffix;
      ULONG kind;
    } kShares[] = {
        {u"\\.\\.", 5},   {u"\\IPC$", 0},     {u"\\PIPE", 1},
        {u"\\SYSVOL", 2}, {u"\\MAILSLOT", 3}, {u"\\NETLOGON", 4},
    };
    for (const auto& s : kShares) {
      if (HasSuffix(&name, s.suffix)) {
        found = s.kind;
        break;
      }
    }
  }
  if (found != kRemotePathOrdinary) ++g_kindCounters[found];
  *kind = found;
  return STATUS_SUCCESS;
}

bool TavsenIsSpecialRemotePath(PCUNICODE_STRING name) {
  ULONG kind = kRemotePathOrdinary;
  return NT_SUCCESS(TavsenClassifyRemotePath(name, &kind)) && kind != kRemotePathOrdinary;
}

TavsenRemotePathCounters TavsenRemotePathCountersRead() {
  TavsenRemotePathCounters counters{};
  for (size_t i = 0; i < std::size(g_kindCounters); ++i) counters.kinds[i] = g_kindCounters[i];
  counters.trimmed = g_trimmedCounter;
  counters.invalid = g_invalidCounter;
  return counters;
}

void TavsenResetRemotePathCounters() {
  for (auto& c : g_kindCounters) c = 0;
  g_trimmedCounter = 0;
  g_invalidCounter = 0;
}

bool TavsenIsUnderSystemVolumeInformation(const k::FLT_FILE_NAME_INFORMATION* name,
                                          ULONG volumeDeviceType, ULONG fileSystemType) {
  if (volumeDeviceType == k::FILE_DEVICE_NETWORK_FILE_SYSTEM ||
      fileSystemType != k::FLT_FSTYPE_NTFS) {
    return false;
  }
  UNICODE_STRING rest = VolumeRelative(name);
  return rest.Length != 0 && HasPrefix(&rest, u"\\System Volume Information");
}

bool TavsenIsExtendPath(const k::FLT_FILE_NAME_INFORMATION* name) {
  static constexpr std::u16string_view kExtend = u"\\$Extend";
  UNICODE_STRING rest = VolumeRelative(name);
  if (!HasPrefix(&rest, kExtend)) return false;
  return Chars(&rest) == kExtend.size() || rest.Buffer[kExtend.size()] == u'\\';
}

bool TavsenFindNameInList(const TavsenNameList* list, PCUNICODE_STRING prefix,
                          PCUNICODE_STRING name, ULONG* index) {
  UNICODE_STRING rest = *name;
  if (prefix) {
    if (k::RtlPrefixUnicodeString(prefix, name, k::TRUE) == k::FALSE) return false;
    rest = Sub(name, Chars(prefix), static_cast<USHORT>(Chars(name) - Chars(prefix)));
  }
  for (ULONG i = 0; i < list->count; ++i) {
    const TavsenNameListEntry& entry = list->entries[i];
    if ((entry.flags & 0x1) && k::RtlEqualUnicodeString(&entry.name, &rest, k::TRUE)) {
      *index = i;
      return true;
    }
  }
  return false;
}

// ---- Masks -----------------------------------------------------------------

void TavsenMapFlagTable(ULONG setMask, ULONG clearMask, ULONG count,
                        const TavsenFlagMapEntry* table, ULONG* outSet, ULONG* outClear) {
  ULONG set = 0;
  ULONG clear = 0;
  for (ULONG i = 0; i < count; ++i) {
    if (setMask & table[i].sourceMask) {
      set |= table[i].targetBit;
    } else if (clearMask & table[i].sourceMask) {
      clear |= table[i].targetBit;
    }
  }
  *outSet = set;
  *outClear = clear;
}

void TavsenCollectFlags(ULONG value, ULONG count, const TavsenFlagCollectEntry* table,
                        ULONG* mask) {
  ULONG out = 0;
  for (ULONG i = 0; i < count; ++i) {
    if (value & table[i].sourceMask) out |= table[i].targetBit;
  }
  *mask = out;
}

namespace {
template <typename T>
NTSTATUS ValidateMasks(T set, T clear, T allowed) {
  if (set == 0 && clear == 0) return STATUS_INVALID_PARAMETER;
  if (set & ~allowed) return k::STATUS_INVALID_PARAMETER_1;
  if (clear & ~allowed) return k::STATUS_INVALID_PARAMETER_2;
  if (set & clear) return STATUS_INVALID_PARAMETER_MIX;
  return STATUS_SUCCESS;
}
}  // namespace

NTSTATUS TavsenValidateFlagMasks(ULONG set, ULONG clear, ULONG allowed) {
  return ValidateMasks(set, clear, allowed);
}

NTSTATUS TavsenValidateFlagMasks64(ULONG64 set, ULONG64 clear, ULONG64 allowed) {
  return ValidateMasks(set, clear, allowed);
}

// ---- Other -----------------------------------------------------------------

NTSTATUS TavsenSetWmiBlockSecurity(const GUID* provider, k::SECURITY_DESCRIPTOR* descriptor) {
  constexpr ULONG kWriteDac = 0x40000;
  constexpr ULONG kWriteDacOld = 0x140004;
  constexpr ULONG kDaclSecurityInformation = 0x4;
  k::RTL_OSVERSIONINFOW version{};
  version.dwOSVersionInfoSize = sizeof version;
  const bool old = NT_SUCCESS(k::RtlGetVersion(&version)) && version.dwBuildNumber < 3790;
  PVOID block = nullptr;
  NTSTATUS status = ::IoWMIOpenBlock(provider, old ? kWriteDacOld : kWriteDac, &block);
  if (!NT_SUCCESS(status)) return status;
  status = ::ObSetSecurityObjectByPointer(block, kDaclSecurityInformation, descriptor);
  k::ObDereferenceObject(block);
  return status;
}

}  // namespace tavsen
