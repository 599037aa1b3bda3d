/*
 * Runs the service against a local HTTPS server and settles which certificates it accepts. SetUp
 * makes two self-signed pairs with the openssl command and starts the server on the first; a test
 * then sets a pin or loads settings from a section file, and starts a new service_ so that they
 * take effect. Acceptance shows as a fetched configuration or a posted sample, refusal as code
 * 1415 from GetSandboxConfig. Two tests also change the operating-system identity, which selects
 * between two transports; a refused pin leaves event 24 on one and a log line on the other.
 */
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>

#include "logging/testing/capture_sink.h"
#include "platform/base/os_identity.h"
#include "settings/section_file.h"
#include "velta/detail/settings_log.h"
#include "velta/sandbox/sandbox_package.h"
#include "velta/sandbox/tests/service_fixture.h"

namespace sandbox_testing {
namespace {

std::string ReadFile(const std::filesystem::path& file) {
  // Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string.
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The DER bytes of a PEM certificate file and the SHA-1 of its public-key info.
std::pair<std::vector<std::uint8_t>, std::string> Certificate(const std::filesystem::path& pem) {
  // The path must name an existing file with a PEM certificate. The hash covers the encoded
  // public-key info and not the whole certificate, which is the form event 24 reports.
  FILE* file = std::fopen(pem.c_str(), "r");
  X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself and leaves it to the caller to
  // free, so the bytes are copied into the vector before OPENSSL_free.
  const int size = i2d_X509(certificate, &der);
  std::vector<std::uint8_t> bytes(der, der + size);
  OPENSSL_free(der);
  unsigned char* key = nullptr;
  // X509_get_X509_PUBKEY hands out a pointer that the certificate still owns. It is not freed
  // here, and X509_free has to wait until the key has been encoded.
  const int key_size = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(certificate), &key);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(key, static_cast<std::size_t>(key_size), digest);
  OPENSSL_free(key);
  X509_free(certificate);
  return {bytes, sandboxlib::to_hex(std::vector<std::uint8_t>(digest, digest + sizeof digest))};
}

class SandboxTlsTest : public SandboxServiceTest {
 protected:
  void SetUp() override {
    SandboxServiceTest::SetUp();
    peer_ = host_root() / "peer";
    std::filesystem::create_directories(peer_);
    for (const char* name : {"server", "other"}) {
      ASSERT_EQ(std::system(("cd '" + peer_.string() +
                             "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout " + name +
                             ".key -out " + name +
                             ".pem -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1"
                             " -days 2 2>/dev/null")
                                .c_str()),
                0);
    }
    // A fatal failure inside a called function ends that function alone; the macro passes it on
    // and ends SetUp as well.
    ASSERT_NO_FATAL_FAILURE(StartServer(
        {"--cert", (peer_ / "server.pem").string(), "--key", (peer_ / "server.key").string()}));
  }
  // Enabled over plain settings; the pin alone turns TLS on.
  void Pin(const std::vector<std::uint8_t>& pinned) {
    // Configure comes first so that it cannot overwrite the pin. Pinning is switched on even when
    // the bytes are empty, which AnEmptyPinLeavesThePlainScheme relies on.
    Configure();
    agent_.settings.UsePinnedCertificate.Local = true;
    agent_.settings.PinnedCertificate.Local.assign(pinned.begin(), pinned.end());
  }
  std::filesystem::path peer_;
};

TEST_F(SandboxTlsTest, ThePinnedCertificateAloneIsAccepted) {
  const auto [der, server_hash] = Certificate(peer_ / "server.pem");
  struct Case {
    const char* name;
    std::vector<std::uint8_t> pinned;
  };
  const std::string pem = ReadFile(peer_ / "server.pem");
  // The same certificate in two forms: the setting takes raw DER as well as the text of a PEM
  // file.
  const Case cases[] = {{"der", der}, {"pem text", {pem.begin(), pem.end()}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pin(c.pinned);
    // The previous service is destroyed before the next one starts with the new pin.
    service_.reset();
    StartService();
    EXPECT_TRUE(service_->GetSettings()->UseTls.Get());
    EXPECT_EQ(service_->GetStatus().serverUri.rfind(L"https://", 0), 0u);
    EXPECT_FALSE(service_->GetSandboxConfig().empty());
  }
  EXPECT_TRUE(agent_.events.Of("24").empty());
}

TEST_F(SandboxTlsTest, AnotherCertificateIsRefusedAndReported) {
  const auto [server_der, server_hash] = Certificate(peer_ / "server.pem");
  const auto [other_der, other_hash] = Certificate(peer_ / "other.pem");
  Pin(other_der);
  StartService();
  // The pinned certificate differs from the server's in its key alone, and that is enough for a
  // refusal.
  EXPECT_EQ(CodeOf([&] { service_->GetSandboxConfig(); }), 1415u);
  ASSERT_FALSE(agent_.events.Of("24").empty());
  // The event names the key hash of the certificate the server showed, then that of the pinned
  // one. No configuration request is recorded at the server, so the connection is given up before
  // HTTP begins.
  EXPECT_EQ(agent_.events.Of("24")[0], "24|" + server_hash + "|" + other_hash);
  EXPECT_TRUE(RequestsTo("GET", "/ssb/v1/config").empty());
}

// The section as the store keeps it: its file written and read again, the
// TLS key left out of the file when the choice is left open.
Settings::SandBoxServerSettings ThroughTheSectionFile(const Settings::SandBoxServerSettings& given,
                                                      std::optional<bool> use_tls) {
  Settings::SandBoxServerSettings settings = given;
  if (use_tls) settings.UseTls.Local = *use_tls;
  auto written = Settings::SectionDocument::Create(L"SandBox", Settings::XmlBackEnd::Dom);
  Settings::Serialize(settings, written.Root());
  const auto bytes = written.Bytes();
  std::string text(bytes.begin(), bytes.end());
  if (!use_tls) {
    const std::string before = text;
    // The pattern covers an element without content and one with text. The checks after it make
    // sure something was removed; a pattern without a match would leave the key in, and the open
    // case would no longer test an absent key.
    text = std::regex_replace(text, std::regex("<UseTls[^>]*/>|<UseTls[^>]*>[^<]*</UseTls>"), "");
    EXPECT_NE(text, before);
    EXPECT_EQ(text.find("UseTls"), std::string::npos) << text;
  }
  auto read = Settings::SectionDocument::Parse(Settings::ByteVector(text.begin(), text.end()),
                                               L"SandBox", Settings::XmlBackEnd::Dom);
  Settings::SandBoxServerSettings out;
  // A field whose key is absent keeps what the fresh object gives it; the caller expects UseTls to
  // read true in that case.
  Settings::Deserialize(out, read.Root());
  return out;
}

// Without a pin the chain is checked against the machine's authorities: the
// server's own certificate stands for one here.
class TrustedAuthority {
 public:
  // SSL_CERT_FILE is where OpenSSL looks up its default authority file. The variable belongs to
  // the whole process, so the object has to live as long as connections are being made.
  explicit TrustedAuthority(const std::filesystem::path& pem) {
    ::setenv("SSL_CERT_FILE", pem.c_str(), 1);
  }
  ~TrustedAuthority() { ::unsetenv("SSL_CERT_FILE"); }
  // A copy would clear the variable on its own destruction while the first object still needs it.
  TrustedAuthority(const TrustedAuthority&) = delete;
  TrustedAuthority& operator=(const TrustedAuthority&) = delete;
};

// TLS is on unless chosen off: a section that leaves it open (no key in its
// file) and one that turns it on reach the server over TLS; an explicit off
// stays plain, as do the files of earlier releases that say so.
TEST_F(SandboxTlsTest, SamplesGoOverTlsUnlessTheSectionTurnsItOff) {
  const TrustedAuthority authority(peer_ / "server.pem");
  const std::vector<std::string> tls_server = {"--cert", (peer_ / "server.pem").string(), "--key",
                                               (peer_ / "server.key").string()};
  const struct {
    const char* name;
    std::optional<bool> use_tls;
    const char* scheme;
  } cases[] = {
      {"left open", std::nullopt, "https://"},
      {"on", true, "https://"},
      {"off", false, "http://"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool tls = std::string(c.scheme) == "https://";
    // The old service goes before its server is replaced. The server speaks TLS for the first two
    // cases and plain HTTP for the last, so a service with the wrong scheme could not deliver its
    // sample.
    service_.reset();
    ASSERT_NO_FATAL_FAILURE(StartServer(tls ? tls_server : std::vector<std::string>{}));
    Configure();
    {
      std::lock_guard<std::mutex> guard(agent_.mutex);
      agent_.settings = ThroughTheSectionFile(agent_.settings, c.use_tls);
      // For the open case this is where the default shows: the file has no key, and the setting
      // still reads true.
      EXPECT_EQ(agent_.settings.UseTls.Get(), tls);
    }
    StartService();
    const std::wstring uri = service_->GetStatus().serverUri;
    EXPECT_EQ(uri.rfind(platform::Utf8ToWide(c.scheme), 0), 0u) << platform::WideToUtf8(uri);
    // A sample handed over as the control interface does.
    // (one of its own each case: a package in flight is not taken twice)
    const std::string config = std::string(R"({"tasks": [{"sb_files": [{"file_name_guest": "C:\\)") +
                               c.name + R"(.exe"}]}]})";
    ASSERT_TRUE(WritePackage(drive_c() / "in" / "pkg.tar",
                             {{"sandbox_config.json", config}, {"0", "MZ object"}}));
    // The hash is the MD5 of the configuration text, and the case name inside that text makes it
    // differ from case to case. The buffer gets its 16 bytes first because EVP_Digest writes into
    // it without growing it.
    std::vector<std::uint8_t> hash(16);
    unsigned int size = 0;
    EVP_Digest(config.data(), config.size(), hash.data(), &size, EVP_md5(), nullptr);
    {
      const PackageHandle package(L"C:\\in\\pkg.tar");
      service_->SubmitMultitask(3, L"S-1-5-21-7", hash, package.get(), L"C:\\in\\pkg.tar", true);
    }
    // The post may reach the server after SubmitMultitask has returned, so it is waited for.
    EXPECT_TRUE(platform::testing::WaitUntil(
        [&] { return !RequestsTo("POST", "/ssb/v1/multitasks").empty(); },
        std::chrono::seconds(30)));
  }
}

TEST_F(SandboxTlsTest, AnEmptyPinLeavesThePlainScheme) {
  // Pinning is switched on with zero bytes, which counts as no pin: TLS stays off and the address
  // keeps http.
  Pin({});
  StartService();
  EXPECT_FALSE(service_->GetSettings()->UseTls.Get());
  EXPECT_EQ(service_->GetStatus().serverUri.rfind(L"http://", 0), 0u);
}

TEST_F(SandboxTlsTest, AnUnreadablePinIsLogged) {
  VELTA::BL::detail::SettingsLogger();
  logging::testing::ScopedCapture capture("bl");
  // Ten bytes that are neither DER nor PEM. The start still goes through, and the log line is
  // written exactly once.
  Pin({'n', 'o', 't', ' ', 'a', ' ', 'c', 'e', 'r', 't'});
  StartService();
  EXPECT_EQ(capture->Count("200 SandboxService::CreateHttpClient: the pinned certificate cannot be "
                           "read"),
            1u);
}

// Before Windows 6.0 the OpenSSL transport checks the pin: OpenSSL's own
// verification first, then the certificate it refused compared with the
// pinned one; no wrong-certificate event is written on this road.
TEST_F(SandboxTlsTest, BeforeWindows6TheOpenSslCheckComparesTheRefusedCertificate) {
  platform::OsIdentity xp;
  xp.major_version = 5;
  xp.minor_version = 1;
  xp.build_number = 2600;
  xp.csd_version = L"Service Pack 3";
  // The identity has to be in place before StartService, since it decides which transport checks
  // the pin.
  platform::SetOsIdentity(xp);
  VELTA::BL::detail::SettingsLogger();
  logging::testing::ScopedCapture capture("bl");
  const auto [server_der, server_hash] = Certificate(peer_ / "server.pem");
  const auto [other_der, other_hash] = Certificate(peer_ / "other.pem");
  const std::string pem = ReadFile(peer_ / "server.pem");
  struct Case {
    const char* name;
    std::vector<std::uint8_t> pinned;
    bool accepted;
    const char* line;
  } cases[] = {
      {"the server's, der", server_der, true,
       "400 OrsaServer verify_callback: server certificate matches"},
      {"the server's, pem text",
       {pem.begin(), pem.end()},
       true,
       "400 OrsaServer verify_callback: server certificate matches"},
      {"another", other_der, false,
       "300 OrsaServer verify_callback: server certificate doesn't match"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The sink keeps the lines of earlier cases, and the first two cases expect the same text, so
    // the count is compared with its value before the case.
    const std::size_t before = capture.sink().Count(c.line);
    Pin(c.pinned);
    service_.reset();
    StartService();
    EXPECT_TRUE(service_->GetSettings()->UseTls.Get());
    if (c.accepted) {
      EXPECT_FALSE(service_->GetSandboxConfig().empty());
    } else {
      EXPECT_EQ(CodeOf([&] { service_->GetSandboxConfig(); }), 1415u);
    }
    EXPECT_GT(capture.sink().Count(c.line), before);
  }
  // Two of the three cases are accepted, and those alone get a configuration request through.
  EXPECT_EQ(RequestsTo("GET", "/ssb/v1/config").size(), 2u);
  EXPECT_TRUE(agent_.events.Of("24").empty());
  EXPECT_EQ(capture.sink().Count("Sandbox certificate mismatched"), 0u);
}

// A pinned certificate that is not the server's own leaf does not let the
// server through, on either transport: here the pin names the authority that
// issued the server's certificate, and the server sends both.
TEST_F(SandboxTlsTest, OnlyThePinnedLeafPassesNotItsIssuer) {
  // Makes an authority, a leaf signed by it and a file with both. The address goes in through
  // leaf.ext because openssl x509 -req does not copy extensions from the request by default. The
  // leaf comes first in chain.pem, since a server presents the first certificate as its own and
  // that one has to match leaf.key. Joining the steps with && lets a failure in one of them reach
  // the assertion.
  ASSERT_EQ(std::system(("cd '" + peer_.string() +
                         "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem"
                         " -subj /CN=Pinned-Authority -days 2 2>/dev/null"
                         " && openssl req -newkey rsa:2048 -nodes -keyout leaf.key -out leaf.csr"
                         " -subj /CN=127.0.0.1 2>/dev/null"
                         " && printf 'subjectAltName=IP:127.0.0.1\\n' > leaf.ext"
                         " && openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key"
                         " -CAcreateserial -out leaf.pem -days 2 -extfile leaf.ext 2>/dev/null"
                         " && cat leaf.pem ca.pem > chain.pem")
                            .c_str()),
            0);
  ASSERT_NO_FATAL_FAILURE(StartServer(
      {"--cert", (peer_ / "chain.pem").string(), "--key", (peer_ / "leaf.key").string()}));
  const auto [authority_der, authority_hash] = Certificate(peer_ / "ca.pem");
  const auto [leaf_der, leaf_hash] = Certificate(peer_ / "leaf.pem");
  // The two major versions select the two transports, and both have to give the same answers.
  for (const int major : {10, 5}) {
    SCOPED_TRACE(major);
    platform::OsIdentity os = platform::Windows10Identity();
    if (major == 5) {
      // The OpenSSL transport of the releases before 6.0.
      os.major_version = 5;
      os.minor_version = 1;
      os.build_number = 2600;
    }
    platform::SetOsIdentity(os);
    // The pinned authority did issue the server's certificate and is part of the chain, so a plain
    // chain check would succeed; the refusal shows that the leaf itself is compared. Pinning the
    // leaf against the same server then succeeds, so the refusal was not due to the address or the
    // chain.
    Pin(authority_der);
    service_.reset();
    StartService();
    EXPECT_EQ(CodeOf([&] { service_->GetSandboxConfig(); }), 1415u);
    Pin(leaf_der);
    service_.reset();
    StartService();
    EXPECT_FALSE(service_->GetSandboxConfig().empty());
  }
  // The loop ends on version 5; this puts the identity back so that tests run later in the same
  // process do not see it.
  platform::ResetOsIdentity();
}

}  // namespace
}  // namespace sandbox_testing
