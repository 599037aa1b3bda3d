#include "velta/orsa/testing/fuzz_events.h"

#include <memory>
#include <optional>
#include <vector>

#include "platform/base/text.h"
#include "tool/system_audit/image_info.h"
#include "tool/system_audit/runtime_process_info.h"
#include "velta/messages/detect_messages.h"
#include "velta/messages/file_messages.h"
#include "velta/messages/network_messages.h"
#include "velta/messages/process_messages.h"
#include "velta/messages/registry_messages.h"
#include "velta/messages/threat_messages.h"
#include "velta/messages/ummon_messages.h"
#include "velta/orsa/json_reader.h"

namespace VELTA::Messages::OrsaServer::testing {
namespace {

class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint32_t Word() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = (value << 8) | Byte();
    return value;
  }
  std::vector<std::uint8_t> Data() {
    std::vector<std::uint8_t> out(Byte());
    for (auto& b : out) b = Byte();
    return out;
  }
  std::string Narrow() {
    const auto data = Data();
    return std::string(data.begin(), data.end());
  }
  // Characters of two bytes each, so surrogates and controls come often; a
  // leading odd length byte reaches beyond Unicode too.
  std::wstring Wide() {
    const std::uint8_t length = Byte();
    std::wstring out;
    for (int i = 0; i < length % 64; ++i) {
      std::uint32_t c = (std::uint32_t{Byte()} << 8) | Byte();
      if (length & 0x80) c |= static_cast<std::uint32_t>(Byte() & 0x1f) << 16;
      out.push_back(static_cast<wchar_t>(c));
    }
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

system_audit::image_info Image(Bytes& in) {
  system_audit::image_info r;
  r.set_file_path(in.Wide());
  r.set_image_hash(in.Data());
  r.set_image_hash_md5(in.Data());
  r.set_pe_type(in.Word());
  r.set_product_name(in.Wide());
  r.set_product_version_string(in.Wide());
  r.set_original_file_name(in.Wide());
  r.set_creation_time(std::uint64_t{in.Word()} << in.Byte() % 33);
  r.set_zone_id(static_cast<std::int32_t>(in.Word()));
  // Chain texts: a valid frame around fuzzed elements, or fuzzed text.
  if (in.Byte() & 1) {
    r.set_certificate_chains(LR"({"certificateChains":[{"chainType":")" + in.Wide() +
                             LR"(","s":")" + in.Wide() + LR"("},)" + in.Wide() + L"]}");
  } else {
    r.set_certificate_chains(in.Wide());
  }
  return r;
}

std::shared_ptr<system_audit::runtime_process_info> Process(Bytes& in) {
  auto process = std::make_shared<system_audit::runtime_process_info>(
      in.Word(), in.Word(), in.Wide(), L"", std::vector<std::uint8_t>{},
      std::vector<std::uint8_t>{}, in.Wide(), 0, 0, in.Data(), static_cast<std::int32_t>(in.Word()),
      1, static_cast<std::int64_t>(in.Word()), 2, std::uint64_t{in.Word()} << 20, 0, in.Word(), L"",
      L"", std::vector<std::uint8_t>{}, 0, 0, L"", L"", std::vector<std::uint8_t>{}, L"");
  process->set_image(Image(in));
  process->set_dynamic_flags(in.Byte());
  if (in.Byte() & 1) process->set_interpreted_files({Image(in)});
  return process;
}

std::optional<std::wstring> MaybeWide(Bytes& in) {
  if (in.Byte() & 1) return in.Wide();
  return std::nullopt;
}

}  // namespace

EventBatch EventsFromBytes(const std::uint8_t* data, std::size_t size) {
  Bytes in(data, size);
  EventBatch batch;
  while (!in.empty() && batch.size() < 64) {
    const std::uint64_t time = std::uint64_t{in.Word()} << in.Byte() % 33;
    switch (in.Byte() % 10) {
      case 0:
        batch.push_back(std::make_shared<ProcessCreation>(time, Process(in), Process(in), nullptr));
        break;
      case 1: {
        RegistryOperationInfo info;
        info.Operation = static_cast<std::int32_t>(in.Byte() % 6);
        info.KeyPath = in.Wide();
        info.PrevKeyPath = in.Wide();
        info.HasPrevKeyPath = in.Byte() % 2 == 1;
        info.ValueName = in.Wide();
        info.NewValueType = in.Byte() % 14;
        info.NewValue = in.Data();
        info.OldValueType = in.Byte() % 14;
        info.OldValue = in.Data();
        batch.push_back(std::make_shared<WindowsRegistryOperation>(time, Process(in), info));
        break;
      }
      case 2:
        batch.push_back(
            std::make_shared<FileChanged>(time, static_cast<std::int32_t>(in.Byte() % 10), 0, 0,
                                          Process(in), Image(in), in.Wide(), in.Data()));
        break;
      case 3: {
        NetworkConnectionData connection;
        connection.ipv6 = in.Byte() & 1;
        connection.protocol = static_cast<std::int32_t>(in.Word());
        connection.direction = in.Byte() % 4;
        connection.localAddress = in.Wide();
        connection.remoteAddress = in.Wide();
        connection.localPort = static_cast<std::uint16_t>(in.Word());
        batch.push_back(std::make_shared<NetworkConnection>(Process(in), connection));
        break;
      }
      case 4: {
        HttpRequestInfo request;
        request.method = in.Wide();
        request.path = in.Wide();
        request.host = in.Wide();
        for (int i = in.Byte() % 4; i > 0; --i) request.headers.emplace_back(in.Wide(), in.Wide());
        batch.push_back(std::make_shared<HttpRequest>(nullptr, request));
        break;
      }
      case 5: {
        ConsoleKeyboardInputInfo info;
        info.uniqueProcessId = static_cast<std::int64_t>(in.Word());
        info.text = in.Wide();
        batch.push_back(std::make_shared<ConsoleKeyboardInput>(
            nullptr, static_cast<std::int32_t>(in.Byte() % 5), info));
        break;
      }
      case 6: {
        AmsiInfo amsi;
        if (in.Byte() & 1) amsi.content = in.Data();
        amsi.contentType = MaybeWide(in);
        batch.push_back(std::make_shared<AmsiScan>(nullptr, amsi, in.Word()));
        break;
      }
      case 7: {
        ThreatDetectRecord record;
        record.verdictName = in.Wide();
        record.object.objectType = in.Word();
        record.object.processingMode = in.Word();
        record.object.objectName = in.Wide();
        if (in.Byte() & 1) record.object.md5 = in.Narrow();
        record.object.commandLine = MaybeWide(in);
        record.object.downloadUrl = MaybeWide(in);
        record.network.attackerNetworkAddress = MaybeWide(in);
        if (in.Byte() & 1) record.amsiInfo = AmsiInfo{in.Data(), in.Wide()};
        if (in.Byte() & 1) {
          batch.push_back(std::make_shared<SilentDetect>(record));
        } else {
          batch.push_back(std::make_shared<ThreatDetect>(record));
        }
        break;
      }
      case 8: {
        LoadedImageExtras extras;
        if (in.Byte() & 1) extras.service = LoadedImageExtras::Service{in.Wide(), in.Wide(), L""};
        extras.hijacking_path = MaybeWide(in);
        batch.push_back(std::make_shared<LoadedImage>(time, Process(in), Image(in), extras));
        break;
      }
      default: {
        BlockedScript script{in.Wide(), in.Data(), in.Data(), in.Word(), in.Word()};
        batch.push_back(std::make_shared<CreateProcessBlocked>(in.Byte(), Process(in), nullptr,
                                                               script, in.Data()));
        break;
      }
    }
  }
  return batch;
}

std::string DocumentFault(const std::string& document) {
  if (document.empty()) return std::string();
  const auto wide = platform::TryUtf8ToWide(document);
  if (!wide) return "not UTF-8";
  JsonNode root;
  bool repeated = false;
  if (ReadJson(*wide, root, 64, &repeated) != JsonReadResult::kRead) return "not JSON";
  if (repeated) return "a repeated member name";
  const JsonNode* agent = MemberOf(root, "agent");
  const JsonNode* events = MemberOf(root, "events");
  if (!agent || agent->kind != JsonNode::kObject) return "no agent object";
  if (!events || events->kind != JsonNode::kArray || events->items.empty()) return "no events";
  return std::string();
}

}  // namespace VELTA::Messages::OrsaServer::testing
