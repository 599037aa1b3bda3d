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
    case TAVSEN_COMMAND_SUSPEND_PROCESS:
      return TavsenCmdSuspendResumeProcess(p, n, out, outLength, returned, true);
    case TAVSEN_COMMAND_RESUME_PROCESS:
      return TavsenCmdSuspendResumeProcess(p, n, out, outLength, returned, false);
    case TAVSEN_COMMAND_QUERY_PROCESS_VIRTUAL_MEMORY:
      return TavsenCmdQueryProcessVirtualMemory(p, n, out, outLength, returned);
    case TAVSEN_COMMAND_READ_PROCESS_MEMORY:
      return TavsenCmdReadProcessMemory(p, n, out, outLength, returned);
    case TAVSEN_COMMAND_QUERY_PROCESS_BASIC_INFORMATION:
      return TavsenCmdQueryProcessBasicInformation(p, n, out, outLength, returned);
    case TAVSEN_COMMAND_REGISTER_ENDPOINT:
      return TavsenCmdRegisterRpcEndpoint(client, p, n, out, outLength, returned);
    case TAVSEN_COMMAND_UNREGISTER_ENDPOINT:
      return TavsenCmdUnregisterRpcEndpoint(client, p, n, out, outLength, returned);
    case TAVSEN_COMMAND_SET_TRUSTED_PROCESS:
      return TavsenCmdSetTrustedProcess(p, n, out, outLength, returned);
    case TAVSEN_COMMAND_SET_SELF_DEFENCE_FLAGS:
      return TavsenCmdSetSelfDefenceFlags(p, n, out, outLength, returned);
    case TAVSEN_COMMAND_QUERY_SELF_DEFENCE_STATUS:
      return TavsenCmdQuerySelfDefenceStatus(p, n, out, outLength, returned);
    case TAVSEN_COMMAND_PROTECT_PROCESS:
      return TavsenCmdProtectProcess(p, n, out, outLength, returned);
    case TAVSEN_COMMAND_UNPROTECT_PROCESS:
      return TavsenCmdUnprotectProcess(p, n, out, outLength, returned);
    case TAVSEN_COMMAND_QUERY_PROCESS_PROTECTION:
      return TavsenCmdQueryProcessProtection(p, n, out, outLength, returned);
    case TAVSEN_COMMAND_UNPROTECT_ALL_PROCESSES:
      return TavsenCmdUnprotectAllProcesses(p, n, out, outLength, returned);
    case TAVSEN_COMMAND_ENUMERATE_PROTECTED_PROCESSES:
      return TavsenCmdEnumerateProtectedProcesses(p, n, out, outLength, returned);
    case TAVSEN_COMMAND_UPDATE_PROCESS_PROTECTION:
      return TavsenCmdUpdateProcessProtection(p, n, out, outLength, returned);
    case TAVSEN_COMMAND_EXCHANGE_PROCESS_PROTECTION:
      return TavsenCmdExchangeProcessProtection(p, n, out, outLength, returned);
    case TAVSEN_COMMAND_INVALIDATE_VERDICT_CACHE:
      return TavsenCmdInvalidateVerdictCache(p, n);
    case 20:  // unassigned
      return STATUS_NOT_SUPPORTED;
    case TAVSEN_COMMAND_TERMINATE_PROCESS:
      return TavsenCmdTerminateProcess(p, n, out, outLength, returned);
    case TAVSEN_COMMAND_INVALIDATE_FILE_VERDICT_CACHE:
      return TavsenCmdInvalidateFileVerdictCache(p, n);
    case TAVSEN_COMMAND_QUERY_PROCESS_INFORMATION:
      return TavsenCmdQueryProcessInformation(p, n, out, outLength, returned);
    case TAVSEN_COMMAND_SET_PROCESS_FLAGS:
      return TavsenCmdSetProcessFlags(p, n, out, outLength, returned);
    case TAVSEN_COMMAND_QUERY_PROCESS_FLAGS:
      return TavsenCmdQueryProcessFlags(p, n, out, outLength, returned);
    case TAVSEN_COMMAND_QUERY_PROCESS_LIST:
      return TavsenCmdQueryProcessList(p, n, out, outLength, returned);
    case TAVSEN_COMMAND_CAPTURE_PROCESS_STATE:
      // The capture runs or not by the provider's state; the command succeeds either way.
      TavsenCmdCaptureState();
      return STATUS_SUCCESS;
    case TAVSEN_COMMAND_SET_CLIENT_STATE:
      return TavsenCmdSetClientState(client, p, n, out, outLength, returned);
    case TAVSEN_COMMAND_IMPERSONATE_REQUESTOR:
      return TavsenCmdImpersonateRequestor(client, p, n, out, outLength, returned);
    case TAVSEN_COMMAND_RESET_CHILD_COUNTS:
      return TavsenCmdResetChildCounts(p, n, out, outLength, returned);
    case TAVSEN_COMMAND_LOAD_SIGNATURE_KEY:
      return TavsenCmdLoadSignatureKey(p, n);
    case TAVSEN_COMMAND_CLEAR_SIGNATURE_KEYS:
      return TavsenCmdClearSignatureKeys();
    case TAVSEN_COMMAND_QUERY_SENSOR_INFORMATION:
      return TavsenCmdQuerySensorInformation(out, outLength, returned);
    case TAVSEN_COMMAND_SET_CONFIG_FLAGS:
      return TavsenCmdSetConfigFlags(p, n, out, outLength, returned);
    case TAVSEN_COMMAND_QUERY_CONFIG_FLAGS:
      return TavsenCmdQueryConfigFlags(out, outLength, returned);
    case TAVSEN_COMMAND_SET_FILE_CONTROL_FLAGS:
      return TavsenCmdSetFileControlFlags(p, n, out, outLength, returned);
    case TAVSEN_COMMAND_QUERY_FILE_CONTROL_FLAGS:
      return TavsenCmdQueryFileControlFlags(p, n, out, outLength, returned);
    case TAVSEN_COMMAND_REMOVE_FILE_CONTROL_FLAGS:
      return TavsenCmdRemoveFileControlFlags(p, n, out, outLength, returned);
    case TAVSEN_COMMAND_CLEAR_FILE_STREAM_RECORD:
      return TavsenCmdClearFileStreamFlag(p, n, out, outLength, returned);
    case TAVSEN_COMMAND_READ_FILE_DATA:
      return TavsenCmdReadFileData(p, n, out, outLength, returned);
    case TAVSEN_COMMAND_QUERY_FILE_INFORMATION:
      return TavsenCmdQueryFileInformation(p, n, out, outLength, returned);
    case TAVSEN_COMMAND_OPEN_FILE:
      return TavsenCmdCreateFileForCaller(p, n, out, outLength, returned);
    case TAVSEN_COMMAND_UPDATE_FILE_CONTROL_FLAGS_REVISION:
      return TavsenCmdUpdateFileControlFlagsRevision();
    case TAVSEN_COMMAND_QUERY_FILE_CONTROL_FLAGS_REVISION:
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
