// Forward declarations of the message classes that visitors name in their
// bases, for headers that need no more of them.
#pragma once

namespace VELTA::Messages {
class ProcessCreation;
class ProcessExit;
class ProcessTokenChanged;
class LoadedImage;
class ListenPort;
class WelEvent;
class AccountLogon;
class ThreatDetect;
class SilentDetect;
class CreateProcessBlocked;
class ConsoleKeyboardInput;
class AmsiScan;
class FileChanged;
class NetworkConnection;
class NetworkCommunication;
class HttpRequest;
class HttpResponse;
class WindowsRegistryOperation;
class CodeInjection;
class ThreatDetectResult;
class ThreatProcessing;
class HXCodeInject;
class HXConnectionOperation;
class HXFileOperation;
class HXProcessCreate;
class HXRegistryOperation;
class HXURLRequest;
}  // namespace VELTA::Messages
