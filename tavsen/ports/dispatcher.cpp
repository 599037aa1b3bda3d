#include "tavsen/ports/dispatcher.h"

#include <cstring>

#include "platform/kernel/process.h"
#include "tavsen/events/sensor_events.h"
#include "tavsen/ports/config_commands.h"
#include "tavsen/ports/endpoints.h"
#include "tavsen/ports/file_commands.h"
#include "tavsen/ports/verdicts.h"
#include "tavsen/process/process_commands.h"
#include "tavsen/sig_key_store.h"

namespace tavsen {

namespace k = platform::kernel;

namespace {

NTSTATUS RunHandler(TavsenCommandClient* client, ULONG code, const void* p, ULONG n, void* out,
                    ULONG outLength, ULONG* returned) {
  switch (code) {
    case 2:
      return TavsenCmdSuspendResumeProcess(p, n, out, outLength, returned, true);
    case 3:
      return TavsenCmdSuspendResumeProcess(p, n, out, outLength, returned, false);
    case 4:
      return TavsenCmdQueryProcessVirtualMemory(p, n, out, outLength, returned);
    case 5:
      return TavsenCmdReadProcessMemory(p, n, out, outLength, returned);
    case 6:
      return TavsenCmdQueryProcessBasicInformation(p, n, out, outLength, returned);
    case 7:
      return TavsenCmdRegisterRpcEndpoint(client, p, n, out, outLength, returned);
    case 8:
      return TavsenCmdUnregisterRpcEndpoint(client, p, n, out, outLength, returned);
    case 9:
      return TavsenCmdSetTrustedProcess(p, n, out, outLength, returned);
    case 10:
      return TavsenCmdSetSelfDefenceFlags(p, n, out, outLength, returned);
    case 11:
      return TavsenCmdQuerySelfDefenceStatus(p, n, out, outLength, returned);
    case 12:
      return TavsenCmdProtectProcess(p, n, out, outLength, returned);
    case 13:
      return TavsenCmdUnprotectProcess(p, n, out, outLength, returned);
    case 14:
      return TavsenCmdQueryProcessProtection(p, n, out, outLength, returned);
    case 15:
      return TavsenCmdUnprotectAllProcesses(p, n, out, outLength, returned);
    case 16:
      return TavsenCmdEnumerateProtectedProcesses(p, n, out, outLength, returned);
    case 17:
      return TavsenCmdUpdateProcessProtection(p, n, out, outLength, returned);
    case 18:
      return TavsenCmdExchangeProcessProtection(p, n, out, outLength, returned);
    case 19:
      return TavsenCmdInvalidateVerdictCache(p, n);
    case 20:
      return STATUS_NOT_SUPPORTED;
    case 21:
      return TavsenCmdTerminateProcess(p, n, out, outLength, returned);
    case 22:
      return TavsenCmdInvalidateFileVerdictCache(p, n);
    case 23:
      return TavsenCmdQueryProcessInformation(p, n, out, outLength, returned);
    case 24:
      return TavsenCmdSetProcessFlags(p, n, out, outLength, returned);
    case 25:
      return TavsenCmdQueryProcessFlags(p, n, out, outLength, returned);
    case 26:
      return TavsenCmdQueryProcessList(p, n, out, outLength, returned);
    case 33:
      // The capture runs or not by the provider's state; the command succeeds either way.
      TavsenCmdCaptureState();
      return STATUS_SUCCESS;
    case 34:
      return TavsenCmdSetClientState(client, p, n, out, outLength, returned);
    case 37:
      return TavsenCmdImpersonateRequestor(client, p, n, out, outLength, returned);
    case 39:
      return TavsenCmdResetChildCounts(p, n, out, outLength, returned);
    case 40:
      return TavsenCmdLoadSignatureKey(p, n);
    case 41:
      return TavsenCmdClearSignatureKeys();
    case 1:
      return TavsenCmdQuerySensorInformation(out, outLength, returned);
    case 27:
      return TavsenCmdSetConfigFlags(p, n, out, outLength, returned);
    case 28:
      return TavsenCmdQueryConfigFlags(out, outLength, returned);
    case 29:
      return TavsenCmdSetFileControlFlags(p, n, out, outLength, returned);
    case 30:
      return TavsenCmdQueryFileControlFlags(p, n, out, outLength, returned);
    case 31:
      return TavsenCmdRemoveFileControlFlags(p, n, out, outLength, returned);
    case 32:
      return TavsenCmdClearFileStreamFlag(p, n, out, outLength, returned);
    case 35:
      return TavsenCmdReadFileData(p, n, out, outLength, returned);
    case 36:
      return TavsenCmdQueryFileInformation(p, n, out, outLength, returned);
    case 38:
      return TavsenCmdCreateFileForCaller(p, n, out, outLength, returned);
    case 42:
      return TavsenCmdUpdateFileControlFlagsRevision();
    case 43:
      return TavsenCmdQueryFileControlFlagsRevision(out, outLength, returned);
    default:
      return STATUS_INVALID_INFO_CLASS;
  }
}

}  // namespace

NTSTATUS TavsenProbeUserBuffers(const void* input, ULONG inputLength, void* output,
                                ULONG outputLength) {
  // The port layer hands the callback copies in the host's memory, so what is
  // left to catch is a buffer that is absent while its length says otherwise.
  if ((!input && inputLength) || (!output && outputLength)) return STATUS_ACCESS_VIOLATION;
  return STATUS_SUCCESS;
}

NTSTATUS TavsenParseCommandHeader(const void* input, ULONG inputLength, TavsenCommandHeader* header,
                                  const void** payload, ULONG* payloadLength) {
  *payload = nullptr;
  *payloadLength = 0;
  if (!input) return STATUS_INVALID_USER_BUFFER;
  if (reinterpret_cast<uintptr_t>(input) & 3) return STATUS_DATATYPE_MISALIGNMENT;
  if (inputLength < kCommandHeaderSize) return STATUS_INFO_LENGTH_MISMATCH;
  std::memcpy(header, input, kCommandHeaderSize);
  // The field only bounds the payload: the handler sees all of the remaining input.
  if (header->payloadLength > inputLength - kCommandHeaderSize) {
    return STATUS_HEADER_PAYLOAD_TOO_LONG;
  }
  if (inputLength > kCommandHeaderSize) {
    *payload = static_cast<const uint8_t*>(input) + kCommandHeaderSize;
  }
  *payloadLength = inputLength - kCommandHeaderSize;
  return STATUS_SUCCESS;
}

NTSTATUS TavsenParseCommand(PVOID connectionCookie, const void* input, ULONG inputLength,
                            TavsenParsedCommand* command) {
  std::memset(command, 0, sizeof *command);
  NTSTATUS status = TavsenReferenceClient(connectionCookie, &command->reference);
  if (!NT_SUCCESS(status)) return status;
  status = TavsenParseCommandHeader(input, inputLength, &command->header, &command->payload,
                                    &command->payloadLength);
  if (!NT_SUCCESS(status)) TavsenReleaseClient(&command->reference);
  return status;
}

NTSTATUS TavsenCommandDispatch(PVOID connectionCookie, PVOID input, ULONG inputLength, PVOID output,
                               ULONG outputLength, ULONG* returnedLength) {
  if (returnedLength) *returnedLength = 0;
  const k::KernelVersion version = k::Kernel::Current().version();
  if (version.build < 3790 && version.servicePackMajor < 3 &&
      k::ExGetPreviousMode() == k::UserMode) {
    const NTSTATUS probe = TavsenProbeUserBuffers(input, inputLength, output, outputLength);
    if (!NT_SUCCESS(probe)) return probe;
  }
  TavsenParsedCommand command;
  NTSTATUS status = TavsenParseCommand(connectionCookie, input, inputLength, &command);
  if (!NT_SUCCESS(status)) return status;
  status = RunHandler(command.reference.client, command.header.code, command.payload,
                      command.payloadLength, output, outputLength, returnedLength);
  TavsenReleaseClient(&command.reference);
  return status;
}

NTSTATUS TavsenCmdLoadSignatureKey(const void* payload, ULONG payloadLength) {
  if (!payload || payloadLength <= 16) return STATUS_INFO_LENGTH_MISMATCH;
  if (payloadLength > kMaxSignatureKeyBlob) return Status(0xC0000206u);
  return TavsenSigHandleLoadKeysCommand(payload, payloadLength);
}

NTSTATUS TavsenCmdClearSignatureKeys() {
  return TavsenSigHandleClearKeysCommand();
}

}  // namespace tavsen
