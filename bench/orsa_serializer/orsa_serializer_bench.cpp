// The central server's document of a batch of 1024 mixed events (process
// creations with their images and scripts, network connections and HTTP
// requests, registry changes, file changes, threats) over an image store in
// memory whose executables are already marked, beside a plain std::string
// writer that appends the same members for the same batch without visitors,
// the store or the report rule. Both documents are first compared as parsed
// JSON. Documents and MB per second; the ratio (ours / plain) follows.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/peer_ratio.h"
#include "platform/base/host_root.h"
#include "platform/base/text.h"
#include "tool/system_audit/convertor.h"
#include "velta/messages/file_messages.h"
#include "velta/messages/network_messages.h"
#include "velta/messages/process_messages.h"
#include "velta/messages/registry_messages.h"
#include "velta/messages/threat_messages.h"
#include "velta/orsa/json_reader.h"
#include "velta/orsa/json_writer.h"
#include "velta/orsa/serializer.h"
#include "velta/orsa/testing/memory_image_store.h"

namespace {

using namespace VELTA::Messages;
using namespace VELTA::Messages::OrsaServer;
namespace convertor = system_audit::convertor;

// Counted in 100 ns units since the Unix epoch, so it stands for 1614866467.1234567 seconds. The
// image times below are FILETIME values instead and go through a different conversion in
// PlainFile.
constexpr std::uint64_t kTime = 16148664671234567ull;

system_audit::image_info Image(std::uint32_t id, const std::wstring& path, std::uint32_t pe) {
  system_audit::image_info r;
  r.set_file_path(path);
  // The id makes the hash distinct: 500 is 0x1f4 and gives the bytes f4 01 11. MakeBatch uses ids
  // 0-31, 500-531 and 2000-2063 for executables, scripts and changed files, so no two of these
  // groups share a hash.
  r.set_image_hash({static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(id >> 8), 0x11});
  r.set_file_size(4096 + id);
  r.set_file_attributes(0x20);
  r.set_creation_time(std::uint64_t{132500000000000000});
  r.set_last_write_time(std::uint64_t{132500000001234500});
  r.set_product_name(L"Product Name");
  r.set_product_version_string(L"10.0.19041.1");
  r.set_vendor_name(L"Vendor Corporation");
  r.set_file_description(L"A description of the file");
  r.set_file_version_string(L"10.0.19041.1");
  r.set_image_hash_md5(std::vector<std::uint8_t>(16, 0xab));
  r.set_image_hash_sha256(std::vector<std::uint8_t>(32, static_cast<std::uint8_t>(id)));
  r.set_sigflags(0x4);
  r.set_signature_time(std::uint64_t{132400000000000000});
  // The chain type is a string here, while PlainFile writes it as the number 1. SameTree compares
  // node kinds, so the documents agree only if the serializer converts it.
  r.set_certificate_chains(
      LR"({"certificateChains":[{"chainType":"1","subject":"CN=Vendor, O=Vendor Corporation"}]})");
  r.set_zone_id(3);
  r.set_pe_type(pe);
  return r;
}

std::shared_ptr<system_audit::runtime_process_info> Process(
    std::uint64_t upid, const system_audit::image_info& image,
    std::vector<system_audit::image_info> scripts = {}) {
  // Holds a 4-byte count and one 12-byte entry: one privilege whose LUID has low part 23 and high
  // part 0, with attributes 3. PlainProcess writes the same privilege as fixed text, so a change
  // here needs a change there.
  std::vector<std::uint8_t> privileges(4 + 12);
  const std::uint32_t words[] = {1, 23, 0, 3};
  std::memcpy(privileges.data(), words, sizeof words);
  auto process = std::make_shared<system_audit::runtime_process_info>(
      static_cast<std::uint32_t>(upid), upid, image.file_path(), L"S-1-5-18",
      std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{},
      L"\"" + image.file_path() + L"\" --some --arguments", 0, 0, privileges, 0x3000, 1, 0x3e7, 2,
      0, 4, 1000, L"", L"", std::vector<std::uint8_t>{}, 0, 0, L"", L"",
      std::vector<std::uint8_t>{}, L"C:\\");
  process->set_image(image);
  process->set_interpreted_files(std::move(scripts));
  return process;
}

// The batch and, for the plain writer, the same events by kind.
struct Batch {
  EventBatch events;
  std::vector<const ProcessCreation*> creations;
  std::vector<const NetworkConnection*> connections;
  std::vector<const HttpRequest*> requests;
  std::vector<const WindowsRegistryOperation*> registry;
  std::vector<const FileChanged*> files;
  std::vector<const ThreatDetect*> threats;
  std::vector<int> order;  // kind of each event: 0-5 as above
};

Batch MakeBatch(testing::MemoryImageStore& store) {
  Batch batch;
  std::vector<std::shared_ptr<system_audit::runtime_process_info>> processes;
  for (std::uint32_t i = 0; i < 32; ++i) {
    const auto image = Image(
        i, L"C:\\Program Files\\Vendor\\Application " + std::to_wstring(i) + L"\\app.exe", 0x0102);
    // Only the executable is added and marked, not the script below. The plain writer accordingly
    // writes a file record for the script but none for the executable.
    store.Add(image);
    store.Mark(image);
    processes.push_back(
        Process(1000 + i, image,
                {Image(500 + i, L"C:\\Users\\user\\script" + std::to_wstring(i) + L".ps1", 0)}));
  }
  // Kinds rotate with i, which gives 171 events each of kinds 0 to 3 and 170 each of kinds 4 and
  // 5. Process creations fall on even i, so they use 16 of the 32 processes and the same scripts
  // come up repeatedly.
  for (int i = 0; i < 1024; ++i) {
    const auto& process = processes[i % processes.size()];
    switch (i % 6) {
      case 0: {
        auto event = std::make_shared<ProcessCreation>(kTime, process, nullptr, nullptr);
        batch.creations.push_back(event.get());
        batch.events.push_back(event);
        break;
      }
      case 1: {
        NetworkConnectionData data;
        data.protocol = 6;
        data.direction = 2;
        data.localAddress = L"10.0.0.5";
        // The largest i in this case is 1021, which gives port 50173 and still fits in 16 bits.
        data.localPort = static_cast<std::uint16_t>(49152 + i);
        data.remoteAddress = L"93.184.216.34";
        data.remotePort = 443;
        auto event = std::make_shared<NetworkConnection>(process, data);
        batch.connections.push_back(event.get());
        batch.events.push_back(event);
        break;
      }
      case 2: {
        HttpRequestInfo request;
        request.localAddress = L"10.0.0.5";
        request.localPort = 49153;
        request.remoteAddress = L"93.184.216.34";
        request.remotePort = 80;
        request.protocol = 6;
        request.method = L"GET";
        request.path = L"/download/file" + std::to_wstring(i) + L"?q=1";
        request.host = L"example.com";
        request.headers = {{L"Host", L"example.com"},
                           {L"User-Agent", L"Mozilla/5.0 (Windows NT 10.0; Win64; x64)"},
                           {L"Accept", L"*/*"}};
        auto event = std::make_shared<HttpRequest>(process, request);
        batch.requests.push_back(event.get());
        batch.events.push_back(event);
        break;
      }
      case 3: {
        RegistryOperationInfo info;
        info.Operation = 2;
        info.KeyPath = L"\\REGISTRY\\MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
        info.ValueName = L"Updater" + std::to_wstring(i);
        info.NewValueType = 1;
        info.NewValue = platform::Utf16LeEncode(L"C:\\Program Files\\Updater\\u.exe", true);
        auto event = std::make_shared<WindowsRegistryOperation>(kTime, process, info);
        batch.registry.push_back(event.get());
        batch.events.push_back(event);
        break;
      }
      case 4: {
        // i is even here, so i % 64 yields 32 different images under one path, and the same image
        // is added and marked again later: i = 4 and i = 196 both use id 2004. Marking keeps the
        // plain writer's output down to the change event without a file record.
        const auto file = Image(2000 + i % 64, L"C:\\Users\\user\\Documents\\report.docx", 0);
        store.Add(file);
        store.Mark(file);
        auto event = std::make_shared<FileChanged>(kTime, kFileModified, 0, 0, process, file);
        batch.files.push_back(event.get());
        batch.events.push_back(event);
        break;
      }
      default: {
        ThreatDetectRecord record;
        record.verdictName = L"HEUR:Trojan.Win32.Generic";
        record.object.objectType = kThreatObjectFile;
        record.object.processingMode = 0xd0000014;
        record.object.objectName = L"C:\\Users\\user\\Downloads\\setup.exe";
        // The plain writer dereferences recordId, md5, uniquePid and nativePid without a check, so
        // all four have to be set here.
        record.object.recordId = 12345;
        record.object.md5 = "0123456789abcdef0123456789abcdef";
        record.object.uniquePid = process->unique_pid();
        record.object.nativePid = process->pid();
        auto event = std::make_shared<ThreatDetect>(record);
        batch.threats.push_back(event.get());
        batch.events.push_back(event);
        break;
      }
    }
    // Must be appended once per event and in the same order as events, because PlainDocument
    // rebuilds the sequence from it.
    batch.order.push_back(i % 6);
  }
  return batch;
}

// ---- the plain writer -------------------------------------------------------

void Escaped(std::string& out, const std::wstring& text) {
  out.push_back('"');
  const std::string utf8 = platform::WideToUtf8(text);
  for (const char c : utf8) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}
void Key(std::string& out, const char* key) {
  out.push_back('"');
  out += key;
  out += "\":";
}
void Text(std::string& out, const char* key, const std::wstring& value) {
  Key(out, key);
  Escaped(out, value);
  out.push_back(',');
}
// Writes the value without escaping, so it suits only text free of quotes, backslashes and control
// characters, such as hex digits, timestamps and fixed words.
void Ascii(std::string& out, const char* key, const std::string& value) {
  Key(out, key);
  out.push_back('"');
  out += value;
  out += "\",";
}
void Number(std::string& out, const char* key, long long value) {
  Key(out, key);
  out += std::to_string(value);
  out.push_back(',');
}
// The member writers each leave a trailing comma, and this turns the last one into the closing
// brace. At least one member must have been written, otherwise the opening brace itself would be
// overwritten.
void Close(std::string& out) {
  out.back() = '}';
}
// Opens an object and leaves it open, ending in a comma, so that members can follow and Close can
// end it. Kinds built with kTime use the default time; network, HTTP and threat events pass their
// own TimeStamp.
void Header(std::string& out, int version, int type, std::uint64_t time = kTime) {
  out.push_back('{');
  Ascii(out, "messageTimestamp",
        convertor::unix_time_100ns_to_precise_string(static_cast<std::int64_t>(time)));
  Number(out, "version", version);
  Number(out, "messageType", type);
}

void PlainFile(std::string& out, const system_audit::image_info& r) {
  Header(out, 1, 1);
  Ascii(out, "uniqueFileId", convertor::to_hex_string(r.image_hash()));
  // Scripts are built with PE type 0 and so get file type 1; other images would get 4.
  Number(out, "fileType", r.pe_type() == 0 ? 1 : 4);
  Text(out, "imagePath", r.file_path());
  Number(out, "fileSize", static_cast<long long>(r.file_size()));
  Number(out, "fileAttributes", r.file_attributes());
  Ascii(out, "creationTime", convertor::filetime_to_precise_string(r.creation_time()));
  Ascii(out, "lastWriteTime", convertor::filetime_to_precise_string(r.last_write_time()));
  Text(out, "productName", r.product_name());
  Text(out, "productVersion", r.product_version_string());
  Text(out, "productVendor", r.vendor_name());
  Text(out, "fileDescription", r.file_description());
  Text(out, "fileVersion", r.file_version_string());
  Ascii(out, "md5", convertor::to_hex_string(r.image_hash_md5()));
  Ascii(out, "sha256", convertor::to_hex_string(r.image_hash_sha256()));
  // Result and chain are fixed text that mirrors the signature data Image gives to each file, so
  // the two have to change together.
  out += "\"signatureCheckResult\":true,";
  Ascii(out, "signatureTimestamp", convertor::filetime_to_precise_string(r.signature_time()));
  out +=
      "\"certificateChains\":[{\"chainType\":1,\"subject\":\"CN=Vendor, O=Vendor Corporation\"}],";
  Number(out, "transferZoneId", r.zone_id());
  Close(out);
}

void PlainProcess(std::string& out, const ProcessCreation& event) {
  const auto& p = *event.process();
  // Relies on every process having at least one interpreted file; MakeBatch gives each exactly
  // one.
  const auto& script = p.interpreted_files().front();
  // One creation yields two array elements, the script's file record and then the process. The
  // record is repeated for each creation, even when the same script was written earlier, so the
  // serializer has to do the same for the documents to agree.
  PlainFile(out, script);
  out.push_back(',');
  Header(out, 1, 3);
  Number(out, "uniqueProcessId", static_cast<long long>(p.unique_pid()));
  Number(out, "uniqueParentProcessId", static_cast<long long>(p.parent_unique_pid()));
  Number(out, "systemProcessId", p.pid());
  Text(out, "commandLine", p.command_line());
  Number(out, "logonSessionId", p.logon_id());
  Number(out, "terminalSessionId", p.session_id());
  Ascii(out, "uniqueFileId", convertor::to_hex_string(p.image_hash()));
  Number(out, "integrityLevel", p.integrity_level());
  // Both this text and the id list below end in a comma, which the next member or Close depends
  // on.
  out += "\"tokenPrivileges\":[{\"luid\":23,\"attributes\":3}],";
  Number(out, "processState", 0);
  out += "\"interpretedFileIdList\":[\"" + convertor::to_hex_string(script.image_hash()) + "\"],";
  Close(out);
}

std::wstring Endpoint(const std::wstring& address, std::uint32_t port) {
  return address + L":" + std::to_wstring(port);
}

// Writes the members that connections and HTTP requests share and leaves the object open after a
// comma. The caller either closes it at once or appends the "http" member first. Protocol and
// direction are constants that fit the data from MakeBatch, not values read from the event.
void PlainNetwork(std::string& out, const std::shared_ptr<system_audit::runtime_process_info>& p,
                  int version, std::uint64_t time, const std::wstring& local,
                  const std::wstring& remote) {
  Header(out, version, 8, time);
  Number(out, "uniqueProcessId", static_cast<long long>(p->unique_pid()));
  Text(out, "local", local);
  Number(out, "protocol", 6);
  Number(out, "dynamicProcessState", p->dynamic_flags());
  Text(out, "remote", remote);
  Ascii(out, "direction", "outbound");
}

std::string PlainDocument(const Batch& batch, const std::string& agent) {
  // The agent argument is spliced in as finished JSON, so it must already be a valid value.
  std::string out = "{\"agent\":" + agent + ",\"events\":[";
  std::size_t next[6] = {};
  for (const int kind : batch.order) {
    // Each kind has its own cursor into its vector. With the order 0, 1, 2, 3, 4, 5, 0 the seventh
    // event takes creations[1], which restores the batch's original sequence.
    const std::size_t i = next[kind]++;
    switch (kind) {
      case 0:
        PlainProcess(out, *batch.creations[i]);
        break;
      case 1: {
        const auto& c = batch.connections[i]->connection();
        PlainNetwork(out, batch.connections[i]->process(), 1, batch.connections[i]->TimeStamp(),
                     Endpoint(c.localAddress, c.localPort),
                     Endpoint(c.remoteAddress, c.remotePort));
        Close(out);
        break;
      }
      case 2: {
        const auto& r = batch.requests[i]->request();
        PlainNetwork(out, batch.requests[i]->process(), 2, batch.requests[i]->TimeStamp(),
                     Endpoint(r.localAddress, r.localPort),
                     Endpoint(r.remoteAddress, r.remotePort));
        out += "\"http\":{";
        Text(out, "method", r.method);
        Text(out, "path", r.path);
        Text(out, "host", r.host);
        out += "\"headers\":[";
        for (const auto& [name, value] : r.headers) {
          out.push_back('{');
          Text(out, "name", name);
          Text(out, "value", value);
          Close(out);
          out.push_back(',');
        }
        // Replaces the comma after the last header, so the header list must not be empty. The two
        // braces that follow close the "http" object and then the event.
        out.back() = ']';
        out.push_back('}');
        out.push_back('}');
        break;
      }
      case 3: {
        const auto& info = batch.registry[i]->info();
        Header(out, 2, 21);
        Number(out, "uniqueProcessId",
               static_cast<long long>(batch.registry[i]->process()->unique_pid()));
        Text(out, "keyName", info.KeyPath);
        Text(out, "valueName", info.ValueName);
        Number(out, "valueType", info.NewValueType);
        Text(out, "valueData", platform::Utf16LeDecode(info.NewValue));
        Number(out, "operationType", info.Operation);
        Close(out);
        break;
      }
      case 4: {
        const auto& f = *batch.files[i];
        Header(out, 2, 23);
        Number(out, "uniqueProcessId", static_cast<long long>(f.process()->unique_pid()));
        Ascii(out, "uniqueFileId", convertor::to_hex_string(f.file().image_hash()));
        Number(out, "operationType", 2);
        Close(out);
        break;
      }
      default: {
        const auto& r = batch.threats[i]->record();
        Header(out, 2, 40, batch.threats[i]->TimeStamp());
        out += "\"threatInfo\":{";
        Text(out, "verdictName", r.verdictName);
        Ascii(out, "processingMode", "OnAccess");
        Number(out, "recordId", static_cast<long long>(*r.object.recordId));
        // Close ends only the nested object here. The event itself stays open until the brace that
        // follows "isSilent".
        Close(out);
        out += ",\"threatedObject\":{";
        Ascii(out, "objectType", "File");
        Text(out, "objectName", r.object.objectName);
        Ascii(out, "md5", *r.object.md5);
        Number(out, "uniquePid", static_cast<long long>(*r.object.uniquePid));
        Number(out, "nativePid", *r.object.nativePid);
        Close(out);
        out += ",\"isSilent\":false}";
        break;
      }
    }
    out.push_back(',');
  }
  // Turns the comma after the last event into the end of the array, which requires a batch with at
  // least one event.
  out.back() = ']';
  out.push_back('}');
  return out;
}

// ---- the two writers side by side ---------------------------------------------

struct Setup {
  Setup() {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char folder[] = "/tmp/orsa-bench-XXXXXX";
    if (!mkdtemp(folder)) std::abort();
    root = folder;
    platform::SetHostRoot(root);
    // The store is shared with the report object, so the marks that MakeBatch sets afterwards are
    // visible to the serializers built on it.
    store = std::make_shared<testing::MemoryImageStore>();
    reports = std::make_shared<ImageReports>(store);
    batch = MakeBatch(*store);
  }
  ~Setup() {
    // Resets the host root before its folder is deleted. The error_code overload keeps a failed
    // removal from throwing out of the destructor.
    platform::SetHostRoot(std::nullopt);
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
  // Serializers made here share one report object and store but have host facts of their own. Name
  // and address are fixed, so these two do not vary with the machine that runs the benchmark.
  std::unique_ptr<Serializer> NewSerializer() const {
    HostFacts host;
    host.hostName = L"host.example.com";
    host.localIpv4 = [] { return std::wstring(L"10.0.0.5"); };
    return std::make_unique<Serializer>(reports, host);
  }

  std::filesystem::path root;
  std::shared_ptr<testing::MemoryImageStore> store;
  std::shared_ptr<ImageReports> reports;
  Batch batch;
};

// Built on the first call, which comes from DocumentsAgree in main, so creating the batch does not
// fall into a measured run.
Setup& Shared() {
  static Setup setup;
  return setup;
}

// Array items are compared by position and object members by name, so member order may differ but
// event order may not. Because the member counts are equal, finding each distinct name of a in b
// also rules out extra members in b.
bool SameTree(const JsonNode& a, const JsonNode& b) {
  if (a.kind != b.kind || a.text != b.text || a.items.size() != b.items.size() ||
      a.members.size() != b.members.size())
    return false;
  for (std::size_t i = 0; i < a.items.size(); ++i)
    if (!SameTree(a.items[i], b.items[i])) return false;
  for (const auto& [name, value] : a.members) {
    const JsonNode* other = MemberOf(b, name);
    if (!other || !SameTree(value, *other)) return false;
  }
  return true;
}

bool DocumentsAgree() {
  auto& setup = Shared();
  auto serializer = setup.NewSerializer();
  const std::string ours = serializer->SerializeBatch(setup.batch.events);
  // The agent object comes from the same serializer, so the comparison tells something about the
  // events, not about the agent facts.
  const std::string plain = PlainDocument(setup.batch, serializer->BuildAgentInfo());
  JsonNode a, b;
  if (ReadJson(platform::Utf8ToWide(ours), a, 64) != JsonReadResult::kRead ||
      ReadJson(platform::Utf8ToWide(plain), b, 64) != JsonReadResult::kRead) {
    std::fprintf(stderr, "a document is not JSON\n");
    return false;
  }
  if (!SameTree(a, b)) {
    // Only the first 4000 bytes of each document are printed, so a difference further on is not
    // visible in this output.
    std::fprintf(stderr, "the documents differ:\n%s\n\n%s\n", ours.substr(0, 4000).c_str(),
                 plain.substr(0, 4000).c_str());
    return false;
  }
  return true;
}

void Report(benchmark::State& state, std::size_t bytes) {
  state.SetItemsProcessed(state.iterations());  // documents
  // Uses the size of the last document for all iterations, which fits because each iteration
  // writes the same batch.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void Serializer1024(benchmark::State& state) {
  auto& setup = Shared();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // A new serializer per iteration puts its construction inside the measured time, and the plain
    // writer's loop pays for the same step.
    auto serializer = setup.NewSerializer();
    const std::string document = serializer->SerializeBatch(setup.batch.events);
    bytes = document.size();
    benchmark::DoNotOptimize(document.data());
  }
  Report(state, bytes);
}
BENCHMARK(Serializer1024)->Unit(benchmark::kMillisecond);

void PlainWriter1024(benchmark::State& state) {
  auto& setup = Shared();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The same host object as the serializer builds per document.
    auto serializer = setup.NewSerializer();
    const std::string document = PlainDocument(setup.batch, serializer->BuildAgentInfo());
    bytes = document.size();
    benchmark::DoNotOptimize(document.data());
  }
  Report(state, bytes);
}
BENCHMARK(PlainWriter1024)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Runs before any measurement, so no ratio is printed for writers whose documents differ.
  if (!DocumentsAgree()) return EXIT_FAILURE;
  velta_bench::PeerRatioReporter reporter(true, "the plain std::string writer");
  // The names must match the functions registered with BENCHMARK above, so renaming one of them
  // means changing this line too.
  reporter.Compare("Serializer1024", "PlainWriter1024");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
