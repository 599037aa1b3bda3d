// Events made of fuzzer bytes always give a document the central server can
// read: strict UTF-8, valid JSON, no repeated member names.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "velta/orsa/serializer.h"
#include "velta/orsa/testing/fuzz_events.h"
#include "velta/orsa/testing/memory_image_store.h"

using namespace VELTA::Messages::OrsaServer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto store = std::make_shared<testing::MemoryImageStore>();
  static const auto reports = std::make_shared<ImageReports>(store);
  HostFacts host;
  host.hostName = L"fuzz";
  host.localIpv4 = [] { return std::wstring(); };
  Serializer serializer(reports, host);
  const std::string document = serializer.SerializeBatch(testing::EventsFromBytes(data, size));
  if (size % 2) serializer.TakeReportedImages().Commit();
  const std::string fault = testing::DocumentFault(document);
  if (!fault.empty()) {
    std::fprintf(stderr, "%s: %s\n", fault.c_str(), document.c_str());
    std::abort();
  }
  return 0;
}
