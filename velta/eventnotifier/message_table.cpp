// The message table of the velta program: what Event Viewer and the other
// deliverables format by message id (the event texts of the classic event log,
// the notification titles and bodies). Texts are reproduced byte for byte,
// misspellings and double blanks included; the table adds the CR LF the
// message compiler ends every text with.
#include "velta/eventnotifier/message_table.h"

#include "platform/module/module.h"

namespace VELTA::BL {

namespace {

struct MessageText {
  DWORD id;
  const wchar_t* text;
};

// Task categories, the opcode, the levels.
constexpr MessageText kCategoryTexts[] = {
    {1, L"Quarantine"},
    {2, L"Threat detected by Lumetrica Sandbox"},
    {3, L"Lumetrica Sandbox"},
    {4, L"Task state"},
    {5, L"Settings"},
    {6, L"Program"},
    {7, L"Threat Response"},
    {8, L"Prevention"},
    {9, L"TaskAudit"},
    {11, L"Kill Chain"},
    {12, L"Обновление"},
    {13, L"Telemetry"},
    {0x30000000, L"Info"},
    {0x50000001, L"Critical"},
    {0x50000002, L"Error"},
    {0x50000003, L"Warning"},
    {0x50000004, L"Information"},
};

// Event texts under 0xB0010000 + event id.
constexpr MessageText kEventTexts[] = {
    {0xB0010000 + 1, L"Application has started"},
    {0xB0010000 + 2, L"Application has stopped"},
    {0xB0010000 + 3, L"Application settings  changed:%nsection=%1%nuser=%2%ntime=%3"},
    {0xB0010000 + 4,
     L"Application task state changed:%nrtid: %4%nptid: %5%nname: %6%ntype: %7%nstate: %8"},
    {0xB0010000 + 5, L"Lumetrica Cvn policy activated: section=%1, user=%2"},
    {0xB0010000 + 6, L"Failed to activate Lumetrica Cvn policy: section=%1, user=%2"},
    {0xB0010000 + 7, L"Lumetrica Cvn policy deactivated: section=%1, user=%2"},
    {0xB0010000 + 8, L"Failed to deactivate Lumetrica Cvn policy: section=%1, user=%2"},
    {0xB0010000 + 9, L"Object successfully quarantined:%nUuid: %3%nID: %2%nName: %1"},
    {0xB0010000 + 10, L"Threat detected by Lumetrica Sandbox:%nName=%1%nUuid=%2"},
    {0xB0010000 + 11,
     L"Scan request from Lumetrica Endpoint Protection Platform (EPP) accepted.%nLogon session ID: "
     L"%1%nUser SID: %2%nMD5 hash of the scanned package: %3%nObject MD5: %4"},
    {0xB0010000 + 12,
     L"Error submitting scan task to Lumetrica Sandbox.%nMD5 hash of the scanned package: %1"},
    {0xB0010000 + 13,
     L"Scan task successfully submitted to Lumetrica Sandbox.%nScan task ID: %1%nMD5 hash of the "
     L"scanned package: %2%nObject name: %3"},
    {0xB0010000 + 14,
     L"Threat detected by Lumetrica Sandbox.%nScan task ID: %1%nMD5 hash of the scanned package: "
     L"%2%nObject name: %3%nSandbox detect: %n%8"},
    {0xB0010000 + 15,
     L"No threats detected by Lumetrica Sandbox.%nScan task ID: %1%nMD5 hash of the scanned "
     L"package: %2%nObject name: %3"},
    {0xB0010000 + 16,
     L"Lumetrica Sandbox processing error.%nScan task ID: %1%nMD5 hash of the scanned package: "
     L"%2%nObject name: %3%nError description: %4"},
    {0xB0010000 + 17,
     L"Local Lumetrica Sandbox cache  updated: new record added.%nMD5 hash of the scanned package: "
     L"%1%nObject name: %2%nLumetrica Sandbox detect: %3"},
    {0xB0010000 + 18, L"Local Lumetrica Sandbox cache cleared"},
    {0xB0010000 + 19,
     L"Record found in cache: threat detected.%nMD5 hash of the scanned package: %1%nLumetrica "
     L"Sandbox detect: %4"},
    {0xB0010000 + 20,
     L"Record found in cache: no threats detected.%nMD5 hash of the scanned package: %1"},
    {0xB0010000 + 21, L"Internal error code=%2"},
    {0xB0010000 + 22, L"Lumetrica Sandbox server (%1) is unavailable"},
    {0xB0010000 + 24,
     L"Lumetrica Sandbox server certificate invalid.%nServer Subject Key Identifier (SKI): "
     L"%1%nClient Subject Key Identifier (SKI): %2%n"},
    {0xB0010000 + 25,
     L"Lumetrica Sandbox queue size exceeded maximum.%nMaximum Size: %2%nQueue Size: %1%n"},
    {0xB0010000 + 26, L"File quarantined and deleted. %nFile: %1%nUser SID: %2"},
    {0xB0010000 + 27,
     L"Unable to perform threat response actions.%nFile: %1%nUser SID: %2%nStatus: %3"},
    {0xB0010000 + 28,
     L"Threat response actions will be completed after reboot.%nFile: %1%nUser SID: %2"},
    {0xB0010000 + 29, L"Failed to quarantine object:%nFile: %1%nStatus: %5"},
    {0xB0010000 + 30, L"Critical areas scanning required"},
    {0xB0010000 + 31, L"IOC found:%nIOC type: %1%nScan task name: %4%nScan result:%n%10"},
    {0xB0010000 + 32, L"Quarantined object deleted:%nId: %2%nName: %1"},
    {0xB0010000 + 33, L"Quarantined object restored:%nId: %2%nName: %1"},
    {0xB0010000 + 34, L"Failed to delete the quarantined object:%nFile: %1%nStatus: %5"},
    {0xB0010000 + 35, L"Failed to restore the quarantined object:%nFile: %1%nStatus: %5"},
    {0xB0010000 + 36, L"Quarantine maximum size exceeded"},
    {0xB0010000 + 37, L"Quarantine cleared"},
    {0xB0010000 + 38, L"Threshold value for Quarantine space available exceeded"},
    {0xB0010000 + 39, L"Failed to clear Quarantine"},
    {0xB0010000 + 40, L"Quarantine error:%nCode: %1"},
    {0xB0010000 + 41, L"Lumetrica Sandbox server is out of disk space:%nServer: %1"},
    {0xB0010000 + 42, L"Application was blocked.%nPID:%1%nPath:%2"},
    {0xB0010000 + 43, L"Application was blocked (Audit).%nPID:%1%nPath:%2"},
    {0xB0010000 + 44, L"Document was blocked.%nPID:%1%nPath:%2%nDocument path:%3"},
    {0xB0010000 + 45, L"Document was blocked (Audit).%nPID:%1%nPath:%2%nDocument path:%3"},
    {0xB0010000 + 46, L"File was removed%nFile: %1"},
    {0xB0010000 + 47, L"Failed to remove file%nFile: %1"},
    {0xB0010000 + 48, L"File will be removed after reboot%nFile: %1"},
    {0xB0010000 + 49, L"Process terminated successfully%nPid: %1"},
    {0xB0010000 + 50, L"Failed to terminate the process.%nPid: %1%nCode: %2"},
    {0xB0010000 + 51,
     L"Process started successfully%nPid: %1%nExecutable: %2%nArguments: %3%nWorking directory: "
     L"%4"},
    {0xB0010000 + 52,
     L"Failed to start the process.%nExecutable: %1%nArguments: %2%nWorking directory: %3%nCode: "
     L"%4"},
    {0xB0010000 + 53, L"File transferred to the Central Node%nFile: %1"},
    {0xB0010000 + 54, L"Failed to transfer file to the Central Node%nFile: %1%nCode: %2"},
    {0xB0010000 + 65, L"Lumetrica Ostrel Agent have built a killchain: id = %1"},
    {0xB0010000 + 66, L"Патч успешно установлен."},
    {0xB0010000 + 67, L"Патч успешно удален."},
    {0xB0010000 + 68, L"Патч должен быть удален."},
    {0xB0010000 + 69, L"Не удалось установить патч."},
    {0xB0010000 + 70, L"Не удалось деинсталлировать патч."},
    {0xB0010000 + 71,
     L"На источнике появилась информация о том, что доступны новые плановые (приватные) "
     L"обновления."},
    {0xB0010000 + 72, L"На источнике доступны новые критические (публичные) обновления."},
    {0xB0010000 + 73, L"Выбран источник обновления.%nModule: %2%n"},
    {0xB0010000 + 74,
     L"Не удалось установить соединение с выбранным источником обновлений.%nSource: %2%nReason: "
     L"%3"},
    {0xB0010000 + 75,
     L"На источнике обновлений нет файлов обновлений, которые требуется скачать и применить."},
    {0xB0010000 + 76, L"Обновление загружено.%nModule: %2%n"},
    {0xB0010000 + 77, L"Ошибка загрузки обновления.%nModule: %2%nReason: %3"},
    {0xB0010000 + 78, L"Модуль применен.%nModule: %2%n"},
    {0xB0010000 + 79, L"Модуль будет применен после перезагрузки ОС.%nModule: %2%n"},
    {0xB0010000 + 80,
     L"Модуль скопирован в локальный каталог и готов к ретрансляции.%nModule: %2%n"},
    {0xB0010000 + 81, L"Ошибка сохранения модуля в локальный каталог."},
    {0xB0010000 + 82, L"Общая ошибка обновления.%nReason: %3"},
    {0xB0010000 + 83, L"OS Reboot Required To Complete Module Update"},
    {0xB0010000 + 85, L"Error connecting to the Orsa server"},
    {0xB0010000 + 86, L"Connection to the Orsa server established"},
    {0xB0010000 + 87, L"Server Invalid certificate"},
    {0xB0010000 + 88, L"Agent Invalid certificate"},
    {0xB0010000 + 89, L"Object prevention was skiped%nPID:%1%nPath:%2"},
    {0xB0010000 + 90, L"Removing file was skipped%nFile: %1"},
    {0xB0010000 + 91, L"Process termination was skipped.%nPid: %1%nCode: %2"},
    {0xB0010000 + 92, L"Response actions skipped.%nFile: %1%nUser SID: %2%nStatus: %3"},
    {0xB0010000 + 93, L"Quarantined object was skipped:%nFile: %1%nStatus: %5"},
};

// The UpdateErrors value map, numbered from 0xD0000001 in its order.
constexpr const wchar_t* kValueMapTexts[] = {
    L"Success",
    L"Failed to create folder",
    L"Not enough permissions",
    L"No such file or directory",
    L"Not enough space",
    L"File does not exist on update source",
    L"No source contains valid update files or source list is not configured",
    L"All files are up-to-date",
    L"Not all components are updated",
    L"Component installation is rejected by product",
    L"Incorrect product configuration",
    L"Invalid file signature",
    L"Generic file operation failure",
    L"Operation canceled",
    L"Files to perform rollback operation absent or damaged",
    L"Index file damaged. File is not valid XML structure or does not exist",
    L"Updater logic error",
    L"Download error",
    L"Connection has been closed by remote host",
    L"Network operation timeout expired",
    L"Failed to authorize on FTP server",
    L"Failed to authorize on proxy server",
    L"Failed to resolve source DNS name",
    L"Failed to connect to Administration Server",
    L"Retranslation successful and update is not requested",
    L"Neither update nor retranslation is requested",
    L"Update successful, but retranslation failed",
    L"Connection to source can not be established",
    L"Application aborted update after downloaded bases check",
    L"Authorization on update source failed",
    L"Failed to establish connection to proxy server",
    L"Proxy server DNS name resolution error",
    // One message, split only to fit the line.
    (L"Connection to Administration Server failed. Invalid Corvak Transport identifier: either "
     L"receiver was deleted or connect was already called for this receiver"),
    L"Connection to failed, Administration Server is busy and can not handle requests now",
    L"Connection failed. Physical connection to Administration Server error",
    L"Connection to Corvak network agent physical error",
    L"Connection to Master Administration Server physical error",
    L"Connection to Administration Server failed, unknown error",
    L"Failed to receive file from Administration Server, invalid arguments for transport",
    L"Failed to receive file, Corvak transport file receive error",
    L"Failed to receive file, unknown Corvak transport receive operation error",
    L"Bases not consistent after update",
    L"Update source is selected",
    L"Administration Server source is selected",
    L"Proxy server is selected",
    L"File download started",
    L"File downloaded",
    L"File installed",
    L"File updated",
    L"File rolled back",
    L"Task started event",
    L"Started installation files for update",
    L"Started installation files for retranslation",
    L"Started coping files for rollback",
    L"DNS name resolved",
    L"Component is not updated",
    L"Generate list of files to download",
    L"Component not retranslated",
    L"connecting to host",
};

// Notification titles and bodies other features format by id.
constexpr MessageText kNotificationTexts[] = {
    {100, L"Malicious object detected"},  // RemediationMessageTitle
    {101,
     L"%1 has detected the %2 on device %3 at %4. Detected: %5. User name: %6. Device name: %7"},  // RemediationMessageText
    {102, L"Automatic IOC scanning (Lumetrica Sandbox request %1)"},  // RemediationIocTaskName
    {104, L"Threat detected by Lumetrica Sandbox"},  // SandboxResultThreatDetectedTitle
    {105,
     L"Scan task ID: %1%nMD5 hash of the scanned package: %2%nObject name: %3%nLumetrica Sandbox "
     L"detect: %4"},                                            // SandboxResultThreatDetectedText
    {106, L"Lumetrica Sandbox internal error"},                 // SandboxInternalErrorTitle
    {107, L"Error submitting scan task to Lumetrica Sandbox"},  // SandboxSubmitTaskFailedTitle
    {108, L"MD5 hash of the scanned package: %1"},              // SandboxSubmitTaskFailedText
    {109, L"Lumetrica Sandbox server certificate invalid"},     // SandboxWrongCertificateTitle
    {110,
     L"Server Subject Key Identifier (SKI): %1%nClient Subject Key Identifier (SKI): %2"},  // SandboxWrongCertificateText
    {111, L"Lumetrica Sandbox processing error"},  // SandboxResultErrorTitle
    {112,
     L"Scan task ID: %1%nMD5 hash of the scanned package: %2%nObject name: %3%nError description: "
     L"%4"},                                                  // SandboxResultErrorText
    {113, L"Lumetrica Sandbox queue size exceeded maximum"},  // SandboxQueueSizeExceededTitle
    {114, L"Maximum size: %1%nQueue size: %2"},               // SandboxQueueSizeExceededText
    {115,
     L"IOC scanning task name: %1%nIOC scanning result: %2"},  // IndicatorsOfCompromiseDetectedText
    {116, L"IOC found"},      // IndicatorsOfCompromiseDetectedTitle
    {117, L"Error code=%1"},  // SandboxInternalErrorText
    {118,
     L"Failed to delete the quarantined object.%nFile: %1%nStatus: %2"},  // QuarantineObjectNotRemovedText
    {119,
     L"Failed to restore the quarantined object.%nFile: %1%nStatus: %2"},  // QuarantineObjectNotRestoredText
    {120, L"Quarantine maximum size exceeded"},               // QuarantineMaxSizeExceededTitle
    {121, L"Quarantine cleared"},                             // QuarantineStorageClearedTitle
    {122, L"Lumetrica Sandbox server is out of disk space"},  // SandboxSaturationErrorTitle
    {123, L"Server:'%1'"},                                    // SandboxSaturationErrorText
    {124, L"Lumetrica Sandbox server is unavailable"},        // SandboxNodeNotAvailableErrorTitle
    {125, L"Server:'%1'"},                                    // SandboxNodeNotAvailableErrorText
    {126, L"Application was blocked."},                       // PreventionApplicationLockEvenTitle
    {127,
     L"Application was blocked.%nPID:%1%nPath:%2%nScript path:%3"},  // PreventionApplicationLockEvenText
    {128, L"Application will be blocked."},  // PreventionApplicationLockAuditEventTitle
    {129,
     L"Application was blocked.%nPID:%1%nPath:%2%nScript path:%3"},  // PreventionApplicationLockAuditEventText
    {130, L"Document was blocked."},  // PreventionDocumentLockEventTitle
    {131,
     L"Document was blocked.%nPID:%1%nPath:%2%nDocument path:%3"},  // PreventionDocumentLockEventText
    {132, L"Document will be blocked."},  // PreventionDocumentLockAuditEventTitle
    {133,
     L"Document will be blocked.%nPID:%1%nPath:%2%nDocument path:%3"},  // PreventionDocumentLockAuditEventText
    {134, L"Failed to remove file"},                        // ObjectNotRemovedEventTitle
    {135, L"Failed to remove file%nFile: %1"},              // ObjectNotRemovedEventText
    {136, L"File will be removed after reboot"},            // ObjectNeedRebootEventTitle
    {137, L"File will be removed after reboot%nFile: %1"},  // ObjectNeedRebootEventText
    {224,
     L"File was not removed because it is a critical system file"},  // ObjectRemovingSkippedEventTitle
    {225,
     L"File was not removed because it is a critical system file.%nFile: %1"},  // ObjectRemovingSkippedEventText
    {138, L"Failed to terminate the process"},  // ProcessTerminateFailedEventTitle
    {139,
     L"Failed to terminate the process%nPid: %1%nCode: %2"},  // ProcessTerminateFailedEventText
    {226,
     L"Process was not terminated because it is a critical system process"},  // ProcessTerminationSkippedEventTitle
    {227,
     L"Process was not terminated because it is a critical system process.%nPid: %1%nCode: "
     L"%2"},                                // ProcessTerminationSkippedEventText
    {140, L"Failed to start the process"},  // CommandExecuteFailedEventTitle
    {141,
     L"Failed to start the process.%nExecutable: %1%nArguments: %2%nWorking directory: %3%nCode: "
     L"%4"},                                                // CommandExecuteFailedEventText
    {142, L"Failed to transfer file to the Central Node"},  // ObjectGetFailedEventTitle
    {143,
     L"Failed to transfer file to the Central Node%nFile: %1%nCode: %2"},  // ObjectGetFailedEventText
    {144, L"Application has started."},                // ProductStartedEventTitle
    {145, L"Application has stopped."},                // ProductStoppedEventTitle
    {146, L"Lumetrica Cvn policy is not activated."},  // PolicyNotActivatedEventTitle
    {147,
     L"Lumetrica Cvn policy is not activated: section=%1, user=%2"},  // PolicyNotActivatedEventText
    {148, L"Lumetrica Cvn policy is not deactivated."},  // PolicyNotDeactivatedEventTitle
    {149,
     L"Lumetrica Cvn policy is not deactivated: section=%1, user=%2"},  // PolicyNotDeactivatedEventText
    {150, L"Application task state has been changed."},  // TaskStateChangedEventTitle
    {151,
     L"Application task state has been changed:%nname: %1%ntype: %2%nstate: %3"},  // TaskStateChangedEventText
    {152, L"Failed to delete the quarantined object"},         // QuarantineObjectNotRemovedTitle
    {153, L"Failed to restore the quarantined object"},        // QuarantineObjectNotRestoredTitle
    {154, L"Quarantined object restored"},                     // QuarantineObjectRestoredTitle
    {155, L"Quarantined object restored:%nId: %2%nName: %1"},  // QuarantineObjectRestoredText
    {156, L"Quarantined object deleted"},                      // QuarantineObjectRemovedTitle
    {157, L"Quarantined object deleted:%nId: %2%nName: %1"},   // QuarantineObjectRemovedText
    {176, L"Task completed with error: %1"},                   // TaskFailedEventText
    {177, L"Software modules update has been successfully applied"},  // PatchAppliedEventTitle
    {178, L"Software modules update has been successfully applied"},  // PatchAppliedEventText
    {179, L"Software modules update successfully revoked"},           // PatchRecalledEventTitle
    {180, L"Software modules update successfully revoked"},           // PatchRecalledEventText
    {181, L"Software modules update must be revoked"},             // PatchMustBeRecalledEventTitle
    {182, L"Software modules update must be revoked"},             // PatchMustBeRecalledEventText
    {183, L"Software modules update not applied"},                 // PatchesNotAppliedEventTitle
    {184, L"Software modules update not applied"},                 // PatchesNotAppliedEventText
    {185, L"Failed to revoke software module update"},             // PatchesNotRecalledEventTitle
    {186, L"Failed to revoke software module update"},             // PatchesNotRecalledEventText
    {187, L"New scheduled software modules update is available"},  // NewPatchAvailableEventTitle
    {188, L"New scheduled software modules update is available"},  // NewPatchAvailableEventText
    {189,
     L"New critical software modules update is available"},  // CriticalPatchAvailableEventTitle
    {190, L"New critical software modules update is available"},  // CriticalPatchAvailableEventText
    {191, L"Update source selected"},                             // SourceSelectedEventTitle
    {192, L"Update source selected"},                             // SourceSelectedEventText
    {193, L"No connection with update source"},                   // NotConnectedToSourceEventTitle
    {194, L"No connection with update source"},                   // NotConnectedToSourceEventText
    {195, L"No update required"},                                 // NothingToUpdateEventTitle
    {196, L"No update required"},                                 // NothingToUpdateEventText
    {197, L"Update downloaded"},                                  // ModuleDownloadedEventTitle
    {198, L"Update downloaded"},                                  // ModuleDownloadedEventText
    {199, L"Update not downloaded"},                              // ModuleNotDownloadedEventTitle
    {200, L"Update not downloaded"},                              // ModuleNotDownloadedEventText
    {201, L"Update applied"},                                     // ModulesAppliedEventTitle
    {202, L"Update applied"},                                     // ModulesAppliedEventText
    {203, L"Update applied"},                                // ModulesAppliedNeedRebootEventTitle
    {204, L"Update applied"},                                // ModulesAppliedNeedRebootEventText
    {205, L"File copied to folder of local update source"},  // ModuleRetranslatedEventTitle
    {206, L"File copied to folder of local update source"},  // ModuleRetranslatedEventText
    {207,
     L"Failed to copy file to folder of local update source"},  // ModuleNotRetranslatedEventTitle
    {208,
     L"Failed to copy file to folder of local update source"},  // ModuleNotRetranslatedEventText
    {209, L"Failed to update"},                                 // UpdateErrorEventTitle
    {210, L"Failed to update"},                                 // UpdateErrorEventText
    {211, L"Update applied: need reboot"},  // OSRebootRequiredToCompleteUpdateEventTitle
    {212, L"Update applied: need reboot"},  // OSRebootRequiredToCompleteUpdateEventText
    {215,
     L"Lumetrica Ostrel Agent has prevented execution of file %1 by Lumetrica EDR prevention "
     L"rule.Please contact your Security Officer."},      // PreventionUserNotificationText
    {218, L"Error connecting to the Orsa server"},        // OrsaServerConnectionUnavailableTitle
    {219, L"Server Invalid certificate"},                 // OrsaServerInvalidCertificateTitle
    {220, L"Agent Invalid certificate"},                  // OrsaClientInvalidCertificateTitle
    {221, L"Connection to the Orsa server established"},  // OrsaServerConnectionEstablishedTitle
    {222, L"Object prevention was skiped"},               // PreventionSkipObjectEventTitle
    {223, L"Object prevention was skiped%nPID:%1%nPath:%2"},  // PreventionSkipObjectEvenText
    {228,
     L"No response actions were taken on a critical system file"},  // RemediationQuarantineFileSkippedEventTitle
    {229,
     L"No response actions were taken on a critical system file.%nFile: %1%nUser SID: %2%nStatus: "
     L"%3"},  // RemediationQuarantineFileSkippedEventText
    {230,
     L"File was not quarantined because it is a critical system file"},  // QuarantineObjectSkippedEventTitle
    {231,
     L"File was not quarantined because it is a critical system file:%nFile: %1%nStatus: %2"},  // QuarantineObjectSkippedEventText
    {232,
     L"The server %1 at Lumetrica Ostrel Agent requires username and password."},  // AskProxyCredentialTitle
    {233, L"Please enter username and password"},  // AskProxyCredentialText
};

}  // namespace

std::map<DWORD, std::wstring> VeltaMessageTable() {
  std::map<DWORD, std::wstring> table;
  auto add = [&table](DWORD id, const wchar_t* text) { table[id] = std::wstring(text) + L"\r\n"; };
  for (const auto& m : kCategoryTexts) add(m.id, m.text);
  for (const auto& m : kEventTexts) add(m.id, m.text);
  DWORD id = 0xD0000001;
  for (const auto* text : kValueMapTexts) add(id++, text);
  for (const auto& m : kNotificationTexts) add(m.id, m.text);
  return table;
}

void InstallVeltaMessageTable() {
  platform::RegisterMessageTable(kVeltaModuleName, VeltaMessageTable());
}

}  // namespace VELTA::BL
