// The central server's event document: one JSON text per batch, the sending
// host ("agent") and one object per wire event ("events"). One telemetry
// event may give several wire events, since the processes and executables it
// names are described too, each executable once per marking period.
//
// Each event is written into a scratch text and joins the document only when
// its visit completed: an event the serializer cannot express (an unknown
// file operation, a failing image cache) is dropped alone, with a level-200
// line, and the rest of the batch still goes out.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "velta/messages/event.h"
#include "velta/orsa/image_reports.h"

namespace system_audit {
class image_info;
class runtime_process_info;
}  // namespace system_audit

namespace VELTA::Messages {
class ProcessCreation;
class ProcessExit;
class ProcessTokenChanged;
class WindowsRegistryOperation;
class LoadedImage;
class NetworkConnection;
class ListenPort;
class WelEvent;
class AccountLogon;
class FileChanged;
class HttpRequest;
class ThreatDetect;
class ThreatDetectResult;
class SilentDetect;
class CreateProcessBlocked;
class ConsoleKeyboardInput;
class AmsiScan;
}  // namespace VELTA::Messages

namespace VELTA::Messages::OrsaServer {

class JsonWriter;

using EventBatch = std::vector<std::shared_ptr<telemetry::events::BaseEvent>>;

// What the producer tells of its host.
struct HostFacts {
  std::wstring hostName;  // fully qualified DNS name
  std::wstring hostDn;    // directory distinguished name; may be empty
  bool selfDefenseState = false;
  // The first local IPv4 address as text, "" for none; the machine's own
  // when not given.
  std::function<std::wstring()> localIpv4;
};

class Serializer : public virtual telemetry::events::EventVisitorBase,
                   public telemetry::events::EventVisitor<ProcessCreation>,
                   public telemetry::events::EventVisitor<ProcessExit>,
                   public telemetry::events::EventVisitor<ProcessTokenChanged>,
                   public telemetry::events::EventVisitor<WindowsRegistryOperation>,
                   public telemetry::events::EventVisitor<LoadedImage>,
                   public telemetry::events::EventVisitor<NetworkConnection>,
                   public telemetry::events::EventVisitor<ListenPort>,
                   public telemetry::events::EventVisitor<WelEvent>,
                   public telemetry::events::EventVisitor<AccountLogon>,
                   public telemetry::events::EventVisitor<FileChanged>,
                   public telemetry::events::EventVisitor<HttpRequest>,
                   public telemetry::events::EventVisitor<ThreatDetect>,
                   public telemetry::events::EventVisitor<ThreatDetectResult>,
                   public telemetry::events::EventVisitor<SilentDetect>,
                   public telemetry::events::EventVisitor<CreateProcessBlocked>,
                   public telemetry::events::EventVisitor<ConsoleKeyboardInput>,
                   public telemetry::events::EventVisitor<AmsiScan> {
 public:
  // Takes the host time stamp and the OS texts now.
  Serializer(std::shared_ptr<ImageReports> reports, HostFacts host);
  ~Serializer() override;
  Serializer(const Serializer&) = delete;
  Serializer& operator=(const Serializer&) = delete;

  // The UTF-8 document of the batch, or "" when no event gave a wire event.
  std::string SerializeBatch(const EventBatch& batch);
  // The images the last document describes for the first time; commit them
  // once the document is stored or sent.
  ReportedImages TakeReportedImages();

  // The agent object as JSON text.
  std::string BuildAgentInfo() const;

  void Visit(const ProcessCreation& event) override;
  void Visit(const ProcessExit& event) override;
  void Visit(const ProcessTokenChanged& event) override;
  void Visit(const WindowsRegistryOperation& event) override;
  void Visit(const LoadedImage& event) override;
  void Visit(const NetworkConnection& event) override;
  void Visit(const ListenPort& event) override;
  void Visit(const WelEvent& event) override;
  void Visit(const AccountLogon& event) override;
  void Visit(const FileChanged& event) override;
  void Visit(const HttpRequest& event) override;
  void Visit(const ThreatDetect& event) override;
  void Visit(const ThreatDetectResult& event) override;
  void Visit(const SilentDetect& event) override;
  void Visit(const CreateProcessBlocked& event) override;
  void Visit(const ConsoleKeyboardInput& event) override;
  void Visit(const AmsiScan& event) override;

 private:
  struct Scratch;

  // Opens a wire event in the scratch: messageTimestamp, version and
  // messageType; the visit adds its members and closes it with AppendEvent,
  // which counts it.
  JsonWriter& MakeEventHeader(std::uint32_t version, std::uint64_t time_stamp, std::int32_t type);
  void AppendEvent();
  // The two descriptor events, appended; the process's interpretedFileIdList
  // names its interpreted files.
  void MakeFileEvent(std::uint64_t time_stamp, const system_audit::image_info& record);
  void MakeProcessEvent(std::uint64_t time_stamp,
                        const system_audit::runtime_process_info& process);
  // The report-once rule; true when the file event was appended.
  bool ReportImageOnce(std::uint64_t time_stamp, const system_audit::image_info& record);
  // The report-once rule over the record the store keeps of the carried
  // record's image, else (after the warning: `missing` followed by the path
  // and the hash) over the carried record. An image already marked or
  // claimed is not looked up at all: it would not be described.
  void ReportStoredImage(std::uint64_t time_stamp, const system_audit::image_info& carried,
                         const std::wstring& path, const char* missing);
  // The descriptor events of a process and its image (a process creation's
  // own steps, and again for a described parent).
  void DescribeProcess(std::uint64_t time_stamp, const system_audit::runtime_process_info& process,
                       const char* missing_warning);

  std::shared_ptr<ImageReports> reports_;
  HostFacts host_;
  std::uint64_t host_timestamp_;  // FILETIME
  std::wstring os_name_;
  std::wstring os_version_;
  std::unique_ptr<Scratch> scratch_;
  // The last certificate chain text and its rendering: the images of one
  // signer carry the same text.
  std::wstring chain_text_;
  std::string chain_json_;
  bool chain_valid_ = false;
  std::vector<ImageHash> reported_;
};

// One document per event that gives a wire event, in the events' order,
// each with the event it was made of: the form of the producers that send
// every event on its own.
struct EventDocument {
  std::string text;
  const telemetry::events::BaseEvent* event = nullptr;
};
std::vector<EventDocument> SerializeEach(std::shared_ptr<ImageReports> reports, HostFacts host,
                                         const EventBatch& batch);

}  // namespace VELTA::Messages::OrsaServer
