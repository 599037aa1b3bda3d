#include "tavsen/kernel/system_services.h"

#include <atomic>
#include <cstring>

namespace tavsen {

namespace k = platform::kernel;

namespace {

using QueryVirtualMemoryRoutine = NTSTATUS (*)(HANDLE, void*, ULONG, void*, SIZE_T, SIZE_T*);
using ProcessRoutine = NTSTATUS (*)(HANDLE);
using ImageNameRoutine = NTSTATUS (*)(k::PEPROCESS, PUNICODE_STRING*);
using ApcTestRoutine = BOOLEAN (*)();

struct Resolved {
  std::atomic<ApcTestRoutine> apcTest{nullptr};
  std::atomic<QueryVirtualMemoryRoutine> queryVirtualMemory{nullptr};
  std::atomic<ProcessRoutine> suspend{nullptr};
  std::atomic<ProcessRoutine> resume{nullptr};
  std::atomic<ImageNameRoutine> imageName{nullptr};
  std::atomic<bool> dataScan{false};
  std::atomic<TavsenFltCreateFileExRoutine> createFileEx{nullptr};
};

Resolved g_resolved;

void* Lookup(const char16_t* name) {
  UNICODE_STRING text;
  k::RtlInitUnicodeString(&text, name);
  return k::MmGetSystemRoutineAddress(&text);
}

// Kernels before build 3790 do not export the test: all APCs are off at APC
// level and above.
BOOLEAN OwnApcTest() {
  return k::KeGetCurrentIrql() >= k::APC_LEVEL ? 1 : 0;
}

}  // namespace

NTSTATUS TavsenResolveSystemServices(ULONG* dataScanSectionsAvailable) {
  *dataScanSectionsAvailable = 0;
  ULONG major = 0;
  ULONG minor = 0;
  ULONG build = 0;
  k::PsGetVersion(&major, &minor, &build, nullptr);
  if (build >= 3790) {
    auto routine = reinterpret_cast<ApcTestRoutine>(Lookup(u"KeAreAllApcsDisabled"));
    if (!routine) return k::STATUS_PROCEDURE_NOT_FOUND;
    g_resolved.apcTest = routine;
  } else {
    g_resolved.apcTest = &OwnApcTest;
  }
  g_resolved.dataScan = Lookup(u"FsRtlCreateSectionForDataScan") != nullptr;
  // Optional: file creates fall back to the older routine without it.
  g_resolved.createFileEx =
      reinterpret_cast<TavsenFltCreateFileExRoutine>(k::FltGetRoutineAddress("FltCreateFileEx"));
  auto query = reinterpret_cast<QueryVirtualMemoryRoutine>(Lookup(u"ZwQueryVirtualMemory"));
  auto suspend = reinterpret_cast<ProcessRoutine>(Lookup(u"ZwSuspendProcess"));
  auto resume = reinterpret_cast<ProcessRoutine>(Lookup(u"ZwResumeProcess"));
  auto imageName = reinterpret_cast<ImageNameRoutine>(Lookup(u"KsimQueryProcessImageName"));
  if (!query || !suspend || !resume || !imageName) return k::STATUS_PROCEDURE_NOT_FOUND;
  g_resolved.queryVirtualMemory = query;
  g_resolved.suspend = suspend;
  g_resolved.resume = resume;
  g_resolved.imageName = imageName;
  *dataScanSectionsAvailable = g_resolved.dataScan ? 1 : 0;
  return STATUS_SUCCESS;
}

void TavsenResetSystemServices() {
  g_resolved.apcTest = nullptr;
  g_resolved.queryVirtualMemory = nullptr;
  g_resolved.suspend = nullptr;
  g_resolved.resume = nullptr;
  g_resolved.imageName = nullptr;
  g_resolved.dataScan = false;
  g_resolved.createFileEx = nullptr;
}

TavsenFltCreateFileExRoutine TavsenResolvedFltCreateFileEx() {
  return g_resolved.createFileEx.load();
}

bool TavsenAreAllApcsDisabled() {
  ApcTestRoutine routine = g_resolved.apcTest.load();
  return routine ? routine() != 0 : OwnApcTest() != 0;
}

NTSTATUS TavsenQueryVirtualMemory(HANDLE process, void* address, ULONG infoClass, void* info,
                                  SIZE_T length, SIZE_T* returnLength) {
  QueryVirtualMemoryRoutine routine = g_resolved.queryVirtualMemory.load();
  if (!routine) return k::STATUS_PROCEDURE_NOT_FOUND;
  return routine(process, address, infoClass, info, length, returnLength);
}

NTSTATUS TavsenSuspendProcess(HANDLE process) {
  ProcessRoutine routine = g_resolved.suspend.load();
  return routine ? routine(process) : k::STATUS_PROCEDURE_NOT_FOUND;
}

NTSTATUS TavsenResumeProcess(HANDLE process) {
  ProcessRoutine routine = g_resolved.resume.load();
  return routine ? routine(process) : k::STATUS_PROCEDURE_NOT_FOUND;
}

NTSTATUS TavsenCreateSectionForDataScanAvailable() {
  return g_resolved.dataScan ? STATUS_SUCCESS : k::STATUS_PROCEDURE_NOT_FOUND;
}

NTSTATUS TavsenGetProcessImageName(k::PEPROCESS process, PUNICODE_STRING* name) {
  *name = nullptr;
  ImageNameRoutine routine = g_resolved.imageName.load();
  if (!routine) return k::STATUS_PROCEDURE_NOT_FOUND;
  PUNICODE_STRING kernelName = nullptr;
  NTSTATUS status = routine(process, &kernelName);
  if (status != STATUS_SUCCESS) kernelName = nullptr;  // an empty name
  USHORT bytes = kernelName ? kernelName->Length : 0;
  auto* block = static_cast<PUNICODE_STRING>(
      TavsenAllocateTagged(sizeof(UNICODE_STRING) + bytes, k::NonPagedPool, kTagProcessImageName));
  if (!block) {
    if (kernelName) k::ExFreePool(kernelName);
    return STATUS_NO_MEMORY;
  }
  *block = UNICODE_STRING{};
  if (bytes) {
    block->Buffer = reinterpret_cast<char16_t*>(block + 1);
    std::memcpy(block->Buffer, kernelName->Buffer, bytes);
    block->Length = block->MaximumLength = bytes;
  }
  if (kernelName) k::ExFreePool(kernelName);
  *name = block;
  return STATUS_SUCCESS;
}

}  // namespace tavsen
