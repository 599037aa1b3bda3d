#include "tavsen/process/process_info.h"

#include <cstring>

#include "platform/kernel/ksim_process_layout.h"
#include "platform/kernel/pool.h"

namespace tavsen {

namespace k = platform::kernel;
namespace layout = platform::kernel::layout;

namespace {

template <class T>
NTSTATUS ReadUser(ULONG_PTR address, T* value) {
  return k::KsimReadUserMemory(value, reinterpret_cast<const void*>(address), sizeof *value);
}

// Where a string of the parameters block lies in the process.
struct UserString {
  USHORT length;
  ULONG_PTR buffer;
};

NTSTATUS ReadUserString(ULONG_PTR block, size_t offset, bool wide32, bool normalized,
                        UserString* out) {
  USHORT length = 0;
  NTSTATUS status = ReadUser(block + offset, &length);
  if (status < 0) return status;
  ULONG_PTR buffer = 0;
  if (wide32) {
    ULONG buffer32 = 0;
    status = ReadUser(block + offset + layout::kStringBuffer32, &buffer32);
    buffer = buffer32;
  } else {
    status = ReadUser(block + offset + layout::kStringBuffer64, &buffer);
  }
  if (status < 0) return status;
  if (!normalized && buffer) buffer += block;
  *out = {length, buffer};
  return STATUS_SUCCESS;
}

NTSTATUS CopyUserString(ULONG_PTR address, USHORT length, ULONG tag, PUNICODE_STRING* out) {
  PUNICODE_STRING block = nullptr;
  NTSTATUS status = TavsenAllocateStringBlock(length, k::PagedPool, tag, &block);
  if (status < 0) return status;
  status = k::KsimReadUserMemory(block->Buffer, reinterpret_cast<const void*>(address), length);
  if (status < 0) {
    TavsenFreeStringBlock(block, tag);
    return status;
  }
  block->Length = length;
  *out = block;
  return STATUS_SUCCESS;
}

char16_t Upcase(char16_t c) {
  return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c;
}

}  // namespace

NTSTATUS TavsenFindEnvironmentVariable(const void* environment, PCUNICODE_STRING name,
                                       UNICODE_STRING* value) {
  const USHORT n = name->Length;
  auto at = reinterpret_cast<ULONG_PTR>(environment);
  for (;;) {
    // Measure the string at the current position.
    ULONG length = 0;
    for (;;) {
      if (length > 65534) return STATUS_INVALID_PARAMETER;
      char16_t c = 0;
      NTSTATUS status = ReadUser(at + length, &c);
      if (status < 0) return status;
      if (c == 0) break;
      length += 2;
    }
    if (length > 65534) return STATUS_INVALID_PARAMETER;
    if (length == 0) return k::STATUS_VARIABLE_NOT_FOUND;
    if (length > n) {
      char16_t separator = 0;
      NTSTATUS status = ReadUser(at + n, &separator);
      if (status < 0) return status;
      bool match = separator == u'=';
      for (USHORT i = 0; match && i < n / 2; ++i) {
        char16_t c = 0;
        status = ReadUser(at + 2 * i, &c);
        if (status < 0) return status;
        match = Upcase(c) == Upcase(name->Buffer[i]);
      }
      if (match) {
        value->Length = static_cast<USHORT>(length - n - 2);
        value->MaximumLength = value->Length;
        value->Buffer = reinterpret_cast<char16_t*>(at + n + 2);
        return STATUS_SUCCESS;
      }
    }
    at += length + 2;
  }
}

NTSTATUS TavsenReadProcessParameters(PEPROCESS process, PUNICODE_STRING* commandLine,
                                     PUNICODE_STRING* currentDirectory, PUNICODE_STRING* imagePath,
                                     PUNICODE_STRING* pathValue) {
  PUNICODE_STRING copies[4] = {};
  const ULONG tags[4] = {kTagCommandLine, kTagCurrentDirectory, kTagImagePath, kTagPathValue};
  PUNICODE_STRING* outputs[4] = {commandLine, currentDirectory, imagePath, pathValue};
  k::KAPC_STATE apc;
  k::KeStackAttachProcess(process, &apc);
  NTSTATUS status = STATUS_SUCCESS;
  ULONG_PTR block = 0;
  const bool wide32 = k::PsGetProcessWow64Process(process) != nullptr;
  if (wide32) {
    auto peb = reinterpret_cast<ULONG_PTR>(k::PsGetProcessWow64Process(process));
    ULONG block32 = 0;
    status = ReadUser(peb + layout::kPebProcessParameters32, &block32);
    block = block32;
    if (status >= 0)
      status = k::KsimProbeForRead(reinterpret_cast<void*>(block), layout::kParametersSize32, 1);
  } else {
    auto peb = reinterpret_cast<ULONG_PTR>(k::PsGetProcessPeb(process));
    if (!peb) {
      status = STATUS_INVALID_PARAMETER;
    } else {
      status = ReadUser(peb + layout::kPebProcessParameters64, &block);
      if (status >= 0 && block) {
        status = k::KsimProbeForRead(reinterpret_cast<void*>(block), layout::kParametersSize64, 1);
      }
    }
  }
  if (status >= 0 && !block) status = STATUS_INVALID_PARAMETER;
  ULONG flags = 0;
  if (status >= 0) status = ReadUser(block + layout::kParametersFlags, &flags);
  const bool normalized = flags & layout::kParametersNormalized;
  const size_t offsets[3] = {wide32 ? layout::kCommandLine32 : layout::kCommandLine64,
                             wide32 ? layout::kCurrentDirectory32 : layout::kCurrentDirectory64,
                             wide32 ? layout::kImagePathName32 : layout::kImagePathName64};
  for (int i = 0; i < 3 && status >= 0; ++i) {
    if (!outputs[i]) continue;
    UserString s{};
    status = ReadUserString(block, offsets[i], wide32, normalized, &s);
    if (status < 0) break;
    if (s.length == 0 || !s.buffer) {
      status = STATUS_OBJECT_NAME_INVALID;
      break;
    }
    status = CopyUserString(s.buffer, s.length, tags[i], &copies[i]);
  }
  if (status >= 0 && pathValue) {
    ULONG_PTR environment = 0;
    if (wide32) {
      ULONG environment32 = 0;
      status = ReadUser(block + layout::kEnvironment32, &environment32);
      environment = environment32;
    } else {
      status = ReadUser(block + layout::kEnvironment64, &environment);
    }
    if (status >= 0 && environment) {
      if (!normalized) environment += block;
      static const char16_t kPath[] = u"Path";
      UNICODE_STRING name{8, 8, const_cast<char16_t*>(kPath)};
      UNICODE_STRING value{};
      NTSTATUS found =
          TavsenFindEnvironmentVariable(reinterpret_cast<void*>(environment), &name, &value);
      if (found >= 0 && value.Length) {
        status = CopyUserString(reinterpret_cast<ULONG_PTR>(value.Buffer), value.Length,
                                kTagPathValue, &copies[3]);
      } else if (found < 0 && found != k::STATUS_VARIABLE_NOT_FOUND) {
        status = found;
      }
    }
  }
  k::KeUnstackDetachProcess(&apc);
  for (int i = 0; i < 4; ++i) {
    if (status < 0) {
      if (copies[i]) TavsenFreeStringBlock(copies[i], tags[i]);
    } else if (outputs[i]) {
      *outputs[i] = copies[i];
    }
  }
  return status;
}

NTSTATUS TavsenQuerySystemProcesses(void** buffer, ULONG* length) {
  *buffer = nullptr;
  *length = 0;
  ULONG needed = 0;
  NTSTATUS status = k::ZwQuerySystemInformation(k::SystemProcessInformation, nullptr, 0, &needed);
  void* data = nullptr;
  while (status == STATUS_INFO_LENGTH_MISMATCH) {
    TavsenFreeTagged(data, kTagProcessList);
    ULONG size = needed + 4096;
    data = TavsenAllocateTagged(size, k::PagedPool, kTagProcessList);
    if (!data) return STATUS_INSUFFICIENT_RESOURCES;
    status = k::ZwQuerySystemInformation(k::SystemProcessInformation, data, size, &needed);
  }
  if (status < 0) {
    TavsenFreeTagged(data, kTagProcessList);
    return status;
  }
  *buffer = data;
  *length = needed;
  return status;
}

NTSTATUS TavsenWalkSystemProcesses(TavsenProcessWalkCallback callback, ULONG options,
                                   PVOID context) {
  void* buffer = nullptr;
  ULONG length = 0;
  NTSTATUS status = TavsenQuerySystemProcesses(&buffer, &length);
  if (status < 0) return status;
  NTSTATUS walk = STATUS_SUCCESS;
  auto* base = static_cast<UCHAR*>(buffer);
  ULONG offset = 0;
  while (buffer && offset + sizeof(k::SYSTEM_PROCESS_INFORMATION) <= length) {
    auto* entry = reinterpret_cast<const k::SYSTEM_PROCESS_INFORMATION*>(base + offset);
    bool skip = ((options & kWalkSkipIdle) && entry->UniqueProcessId == nullptr) ||
                ((options & kWalkSkipUnnamed) && entry->ImageName.Length == 0);
    if (!skip) {
      walk = callback(entry, context);
      if (walk < 0) break;
    }
    if (entry->NextEntryOffset == 0 || offset + entry->NextEntryOffset >= length) break;
    offset += entry->NextEntryOffset;
  }
  TavsenFreeTagged(buffer, kTagProcessList);
  return (options & kWalkReturnCallbackStatus) && walk < 0 ? walk : status;
}

void TavsenBuildProcessDisplayName(PEPROCESS process, TavsenProcessDisplayName* name) {
  *name = {};
  static const char16_t kNone[] = u"n/a";
  if (process) {
    TavsenProcessEntry* entry = nullptr;
    if (TavsenLookupProcessEntry(process, &entry) >= 0) {
      name->Kind = kDisplayEntryName | kDisplayOwnsEntry;
      name->Entry = entry;
      if (entry->ImageName) name->Name = entry->ImageName->string;
      return;
    }
    PUNICODE_STRING full = nullptr;
    if (k::KsimQueryProcessImageName(process, &full) >= 0) {
      if (full->Length) {
        name->Kind = kDisplayFullName;
        name->FullName = full;
        name->Name = *full;
        return;
      }
      k::ExFreePool(full);
    }
    const char* shortName = k::PsGetProcessImageFileName(process);
    size_t count = shortName ? std::strlen(shortName) : 0;
    auto* wide =
        static_cast<char16_t*>(TavsenAllocateTagged((count + 1) * 2, k::PagedPool, kTagNames));
    if (wide) {
      for (size_t i = 0; i < count; ++i) wide[i] = static_cast<unsigned char>(shortName[i]);
      name->Kind = kDisplayShortName;
      name->Name = {static_cast<USHORT>(count * 2), static_cast<USHORT>(count * 2 + 2), wide};
      return;
    }
  }
  name->Name = {6, 8, const_cast<char16_t*>(kNone)};
}

void TavsenReleaseProcessDisplayName(TavsenProcessDisplayName* name) {
  if ((name->Kind & kDisplayEntryName) && (name->Kind & kDisplayOwnsEntry) && name->Entry) {
    TavsenReleaseProcessEntry(name->Entry, 1);
  }
  if ((name->Kind & kDisplayFullName) && name->FullName) k::ExFreePool(name->FullName);
  if (name->Kind & kDisplayShortName) TavsenFreeTagged(name->Name.Buffer, kTagNames);
  *name = {};
}

}  // namespace tavsen
