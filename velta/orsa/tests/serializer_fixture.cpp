#include "velta/orsa/tests/serializer_fixture.h"

#include <cstring>

#include "logging/testing/capture_sink.h"
#include "platform/base/time.h"

namespace VELTA::Messages::OrsaServer::testing {

system_audit::image_info MakeImage(std::uint8_t id, const std::wstring& path,
                                   std::uint32_t pe_type) {
  system_audit::image_info r;
  r.set_file_path(path);
  r.set_image_hash({id, 0x11});
  r.set_file_size(4096);
  r.set_file_attributes(0x20);
  r.set_creation_time(std::uint64_t{132500000000000000});
  r.set_last_write_time(std::uint64_t{132500000001234500});
  r.set_product_name(L"Product");
  r.set_product_version(0x0001000200030004ull);
  r.set_vendor_name(L"Vendor");
  r.set_file_description(L"Desc");
  r.set_file_version_string(L"10.0.1");
  r.set_image_hash_sha256(std::vector<std::uint8_t>(32, id));
  r.set_sigflags(0x5);
  r.set_signature_time(std::uint64_t{132400000000000000});
  r.set_certificate_chains(LR"({"certificateChains":[{"chainType":"2","subject":"CN=A"}]})");
  r.set_zone_id(3);
  r.set_pe_type(pe_type);
  return r;
}

std::shared_ptr<system_audit::runtime_process_info> MakeProcess(
    std::uint64_t upid, std::uint32_t pid, const system_audit::image_info& image,
    std::uint32_t dynamic_flags, std::vector<system_audit::image_info> interpreted) {
  std::vector<std::uint8_t> privileges(4 + 2 * 12);
  const std::uint32_t words[] = {2, 23, 0, 3, 5, 1, 0x80000000u};
  std::memcpy(privileges.data(), words, sizeof words);
  auto process = std::make_shared<system_audit::runtime_process_info>(
      pid, upid, image.file_path(), L"S-1-5-18", std::vector<std::uint8_t>{},
      std::vector<std::uint8_t>{}, L"\"" + image.file_path() + L"\" -x", 0, 0, privileges, 0x3000,
      1, 0x3e7, 2, std::uint64_t{1} << 22, 100, 1000, L"C:\\parent.exe", L"parent",
      std::vector<std::uint8_t>{}, 0, 0, L"", L"", std::vector<std::uint8_t>{}, L"C:\\");
  process->set_image(image);
  process->set_dynamic_flags(dynamic_flags);
  process->set_interpreted_files(std::move(interpreted));
  return process;
}

void SerializerTest::SetUp() {
  HostRootTest::SetUp();
  // Every event and the host are stamped at the documents' time.
  platform::SetClock(std::make_shared<platform::ManualClock>(kEventTime + 116444736000000000ull));
  std::filesystem::create_directories(drive_c());
  cache_ = std::make_shared<system_audit::caches::image_info_cache>(L"C:\\Cache\\Images");
  reports_ = std::make_shared<ImageReports>(MakeImageStore(cache_));
  // The channels the serializer writes to are taken (with logging on) before
  // a test captures them: taking a channel configures it again.
  logging::testing::ScopedCapture take("bl");
  NewSerializer()->BuildAgentInfo();
  NewSerializer()->SerializeBatch({});
}

void SerializerTest::TearDown() {
  reports_.reset();
  cache_.reset();
  HostRootTest::TearDown();
}

std::unique_ptr<Serializer> SerializerTest::NewSerializer(std::wstring host_dn,
                                                          std::wstring host_ip) {
  HostFacts host;
  host.hostName = L"host.example.com";
  host.hostDn = std::move(host_dn);
  host.selfDefenseState = true;
  host.localIpv4 = [host_ip] { return host_ip; };
  return std::make_unique<Serializer>(reports_, std::move(host));
}

std::string SerializerTest::Serialize(const EventBatch& batch) {
  auto serializer = NewSerializer();
  std::string document = serializer->SerializeBatch(batch);
  serializer->TakeReportedImages().Commit();
  return document;
}

}  // namespace VELTA::Messages::OrsaServer::testing
