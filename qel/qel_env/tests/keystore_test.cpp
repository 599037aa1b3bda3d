#include "qel/qel_env/keystore.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "logging/testing/capture_sink.h"
#include "platform/base/testing/command_output.h"
#include "platform/base/testing/host_root_test.h"
#include "qel/qel_env/servicelocatorfactry.h"

namespace {

using ozu::objptr;
using qel::secman::CryptoKeyInfo;
namespace result = ozu::result;

using Bytes = std::vector<std::uint8_t>;

CryptoKeyInfo Key(std::uint32_t id, std::uint8_t byte) {
  CryptoKeyInfo key;
  key.type = 2;
  key.keyId = id;
  key.ctime = 100 + id;
  key.ttl = 3600;
  crypto::KeyData data;
  data.format = 1;
  data.data.push_back(byte);
  key.pubKeys.push_back(data);
  data.format = 5;
  key.privKeys.push_back(data);
  key.privKeys.push_back(data);
  return key;
}

// A key record by the encoding's table.
Bytes Encoded(std::uint32_t id, std::uint8_t byte) {
  auto u32 = [](Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  Bytes out;
  u32(out, 0x4AB6F487u);
  u32(out, 6);
  u32(out, 2);
  u32(out, id);
  u32(out, 100 + id);
  u32(out, 3600);
  auto key_data = [&](std::uint32_t format) {
    u32(out, 0x01CD69EDu);
    u32(out, 2);
    u32(out, format);
    u32(out, 1);
    out.push_back(byte);
  };
  u32(out, 1);
  key_data(1);
  u32(out, 2);
  key_data(5);
  key_data(5);
  return out;
}

Bytes Header(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes Chunk(std::uint32_t id, std::uint8_t byte) {
  const Bytes record = Encoded(id, byte);
  return Cat({Header(static_cast<std::uint32_t>(record.size())), record});
}

const Bytes kTag = {'V', 'K', '1', '0'};

class KeyStoreTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    std::filesystem::create_directories(drive_c() / "keys");
    locator_ = qel_env::CreateServiceLocator();
  }

  std::filesystem::path HostFile(const char* name) { return drive_c() / "keys" / name; }
  static ozu::types::wstring_t WindowsPath(const char* name) {
    const std::u16string path = u"C:\\keys\\" + std::u16string(name, name + std::strlen(name));
    return ozu::types::wstring_t(path.data(), path.size());
  }

  void Write(const char* name, const Bytes& bytes) {
    std::ofstream out(HostFile(name), std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  Bytes Read(const char* name) {
    std::ifstream in(HostFile(name), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }

  objptr<qel::secman::KeyStoreImpl> NewStore() {
    qel::secman::KeyStoreImpl* made = nullptr;
    EXPECT_EQ(qel_env::CreateOverLocator(locator_.get(), &made), result::kOk);
    return objptr<qel::secman::KeyStoreImpl>::Attach(made);
  }

  static std::string Python(const std::string& arguments) {
    const std::string command = std::string("python3 ") + FIXTURES_PY + " " + arguments;
    return platform::testing::CommandOutput(command.c_str()).value_or("<failed>");
  }

  objptr<ozu::IServiceLocator> locator_;
};

TEST_F(KeyStoreTest, LoadKeepsEveryCompleteChunkAndRefusesDamagedOrOversizedOnes) {
  const Bytes junk(0x100001, 0x55);
  const Bytes second = Encoded(2, 0);
  const Bytes second_cut(second.begin(), second.end() - 1);
  const struct {
    const char* name;
    Bytes file;
    ozu::result_t code;
    std::size_t records;
    const char* trace;
  } cases[] = {
      {"tag_only", kTag, result::kOk, 0, nullptr},
      {"two_no_end", Cat({kTag, Chunk(1, 0xA1), Chunk(2, 0xA2)}), result::kOk, 2, nullptr},
      {"one_end", Cat({kTag, Chunk(1, 0xA1), Header(0), Chunk(2, 0xA2)}), result::kOk, 1, nullptr},
      {"short_header", Cat({kTag, Chunk(1, 0xA1), Bytes{0, 0}}), result::kOk, 1, nullptr},
      {"short_chunk",
       Cat({kTag, Chunk(1, 0xA1), Header(static_cast<std::uint32_t>(second.size())), second_cut}),
       result::kUnspecified, 1, "secman\tCan not read chunk data from keyfile"},
      {"huge_length", Cat({kTag, Chunk(1, 0xA1), Header(0xFFFFFFF0u), Bytes(64, 0)}),
       result::kUnspecified, 1, "secman\tCan not read chunk data from keyfile"},
      {"above_1mib", Cat({kTag, Header(0x100001), junk}), result::kUnspecified, 0,
       "secman\tCan not read chunk data from keyfile"},
      {"bad_tag", Bytes{'V', 'K', '1', '1'}, result::kUnspecified, 0,
       "secman\tBad key file format or version"},
      {"short_tag", Bytes{'V', 'K'}, result::kUnspecified, 0, "Bad key file format or version"},
      {"bad_record", Cat({kTag, Chunk(1, 0xA1), Header(8), Bytes(8, 0)}), result::kUnexpected, 1,
       "Deserialize chunk data"},
  };
  NewStore()->Load(WindowsPath("missing"));  // takes the trace channel first
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.name, c.file);
    auto store = NewStore();
    logging::testing::ScopedCapture capture("ozu");
    EXPECT_EQ(store->Load(WindowsPath(c.name)), c.code);
    EXPECT_EQ(store->Keys().size(), c.records);
    if (c.records > 0) {
      EXPECT_EQ(store->Keys()[0], Key(1, 0xA1));
    }
    if (c.trace) {
      EXPECT_EQ(capture->Count(c.trace), 1u);
    }
  }
  // A store with a failed load is not handed out.
  qel::secman::IKeyStore* out = nullptr;
  EXPECT_EQ(qel_env::CreateKeyStore(locator_.get(), WindowsPath("short_chunk"), &out),
            result::kUnspecified);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(qel_env::CreateKeyStore(locator_.get(), WindowsPath("missing"), &out),
            result::kFileNotFound);
  ASSERT_EQ(qel_env::CreateKeyStore(locator_.get(), WindowsPath("two_no_end"), &out), result::kOk);
  const CryptoKeyInfo* found = nullptr;
  ASSERT_EQ(out->FindKey(2, &found), result::kOk);
  EXPECT_EQ(*found, Key(2, 0xA2));
  EXPECT_EQ(out->FindKey(3, &found), result::kNotFound);
  out->Release();
}

struct CountingVisitor : qel::secman::IKeyVisitor {
  std::vector<std::uint32_t> seen;
  std::uint32_t stop_at = 0;
  ozu::result_t Visit(const CryptoKeyInfo& key) override {
    seen.push_back(key.keyId);
    return key.keyId == stop_at ? 7 : 0;
  }
};

TEST_F(KeyStoreTest, AddKeyReplacesARecordOfTheSameIdAndMovesItToTheEnd) {
  auto store = NewStore();
  store->RemoveKey(0);  // takes the trace channel first
  for (std::uint32_t id : {1u, 2u, 3u}) ASSERT_EQ(store->AddKey(Key(id, 0)), result::kOk);
  ASSERT_EQ(store->AddKey(Key(1, 0xEE)), result::kOk);
  CountingVisitor all;
  EXPECT_EQ(store->EnumKeys(&all), result::kOk);
  EXPECT_EQ(all.seen, (std::vector<std::uint32_t>{2, 3, 1}));
  EXPECT_EQ(store->Keys().back(), Key(1, 0xEE));
  CountingVisitor stopping;
  stopping.stop_at = 3;
  EXPECT_EQ(store->EnumKeys(&stopping), 7u);
  EXPECT_EQ(stopping.seen, (std::vector<std::uint32_t>{2, 3}));
  logging::testing::ScopedCapture capture("ozu");
  EXPECT_EQ(store->RemoveKey(9), result::kNotFound);
  EXPECT_EQ(store->RemoveKey(3), result::kOk);
  EXPECT_EQ(store->Keys().size(), 2u);
  ASSERT_EQ(store->Save(WindowsPath("two.dat")), result::kOk);
  // Level 800 reaches the channel at 500, the default tracer's ceiling.
  EXPECT_EQ(capture->lines(),
            (std::vector<std::string>{"500 secman:\tRemoveKey 9", "500 secman:\tRemoveKey 3",
                                      "500 secman:\tKeys found: 1", "500 secman:\tSaving key:2",
                                      "500 secman:\tSaving key:1"}));
}

TEST_F(KeyStoreTest, SaveWritesTheTagTheChunksAndTheFinalZero) {
  auto store = NewStore();
  ASSERT_EQ(store->Save(WindowsPath("empty.dat")), result::kOk);
  EXPECT_EQ(Read("empty.dat"), Cat({kTag, Header(0)}));
  ASSERT_EQ(store->AddKey(Key(1, 0xA1)), result::kOk);
  ASSERT_EQ(store->AddKey(Key(2, 0xA2)), result::kOk);
  ASSERT_EQ(store->Save(WindowsPath("two.dat")), result::kOk);
  EXPECT_EQ(Read("two.dat"), Cat({kTag, Chunk(1, 0xA1), Chunk(2, 0xA2), Header(0)}));
  EXPECT_EQ(store->Save(u"C:\\no\\such\\folder\\x.dat"), result::kPathNotFound);
}

TEST_F(KeyStoreTest, KeyFilesOfTheFixturesLoadAndOursReadThere) {
  const std::string records =
      R"([{"type": 2, "keyId": 7, "ctime": 107, "ttl": 3600,)"
      R"( "pubKeys": [{"format": 1, "data": "0a0b"}], "privKeys": []},)"
      R"( {"type": 3, "keyId": 8, "ctime": 0, "ttl": 0, "pubKeys": [],)"
      R"( "privKeys": [{"format": 9, "data": ""}, {"format": 4, "data": "ff"}]}])";
  { std::ofstream(HostFile("records.json")) << records; }
  ASSERT_EQ(Python("write-keys " + HostFile("python.dat").string() + " " +
                   HostFile("records.json").string()),
            "");
  auto store = NewStore();
  ASSERT_EQ(store->Load(WindowsPath("python.dat")), result::kOk);
  ASSERT_EQ(store->Keys().size(), 2u);
  EXPECT_EQ(store->Keys()[0].keyId, 7u);
  EXPECT_EQ(store->Keys()[0].pubKeys[0].data, (ozu::ByteVector{0x0A, 0x0B}));
  EXPECT_EQ(store->Keys()[1].privKeys.size(), 2u);
  EXPECT_EQ(store->Keys()[1].privKeys[1].format, 4u);

  ASSERT_EQ(store->Save(WindowsPath("ours.dat")), result::kOk);
  EXPECT_EQ(Read("ours.dat"), Read("python.dat"));
  EXPECT_EQ(Python("dump-keys " + HostFile("ours.dat").string()),
            Python("dump-keys " + HostFile("python.dat").string()));
  EXPECT_NE(Python("dump-keys " + HostFile("ours.dat").string()).find("\"keyId\": 8"),
            std::string::npos);
}

}  // namespace
