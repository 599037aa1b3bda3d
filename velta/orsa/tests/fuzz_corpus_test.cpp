// The fuzz target's seeds as documents Python's json module must read.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "velta/orsa/serializer.h"
#include "velta/orsa/testing/fuzz_events.h"
#include "velta/orsa/testing/memory_image_store.h"
#include "velta/orsa/tests/json_peer.h"

namespace VELTA::Messages::OrsaServer::testing {
namespace {

TEST(FuzzCorpus, EveryDocumentOfTheSeedsIsReadByPython) {
  const char* data = std::getenv("VELTA_TEST_DATA");
  // From tests/data the two ".." lead up to velta/orsa, then down into fuzz/corpus. The fallback
  // is relative to the working directory.
  const std::filesystem::path corpus =
      std::filesystem::path(data ? data : "velta/orsa/tests/data") / ".." / ".." / "fuzz" /
      "corpus" / "velta_orsa_serializer_fuzz";
  auto reports = std::make_shared<ImageReports>(std::make_shared<MemoryImageStore>());
  int documents = 0;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    std::ifstream file(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), {});
    HostFacts host;
    host.hostName = L"fuzz";
    host.localIpv4 = [] { return std::wstring(); };
    // Each seed gets a new serializer, but all of them share `reports`.
    Serializer serializer(reports, host);
    const std::string document = serializer.SerializeBatch(
        EventsFromBytes(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    EXPECT_EQ(DocumentFault(document), "") << entry.path();
    // A seed may yield no document at all. That is no failure, but it is neither counted nor
    // handed to Python.
    if (document.empty()) continue;
    ++documents;
    EXPECT_EQ(PythonRefusal(document), "") << entry.path();
  }
  // Keeps the test from passing on a corpus that is nearly empty or whose seeds yield almost no
  // documents.
  EXPECT_GE(documents, 10);
}

}  // namespace
}  // namespace VELTA::Messages::OrsaServer::testing
