/*
 * Drives the agent's message broker command against a scripted control server and checks the exit
 * code, the printed text, the log and the settings record that is sent back. A test serves a
 * record, calls Run with an argument list, then looks at the outcome through Output, Last or
 * Written. The certificate tests make real files with openssl first and rebuild the expected
 * stored text from those files. Writes, registrations and called procedures pile up in server_, so
 * a test that needs a fresh count replaces it and then serves its record again.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "agent/tests/agent_fixture.h"
#include "extlib/cctool/include/cctool/serialization/stl_dtree.h"
#include "platform/base/os_identity.h"
#include "platform/crypto/testing/signing.h"
#include "platform/crypto/wincrypt.h"
#include "platform/fs/path.h"
#include "settings/settings_ser/message_broker_settings.h"
#include "settings/status/product_status.h"
#include "tool/certificates/certificates.h"
#include "tool/system_audit/convertor.h"

namespace agent::testing {
namespace {

namespace vs = VELTA::Settings;
namespace pc = platform::crypto;
namespace st = platform::crypto::signing_testing;

// The service's settings key pair, a section 4 to serve, and certificate
// files made by the openssl command.
class MessageBrokerTest : public SettingsKeyTest {
 protected:
  void SetUp() override {
    SettingsKeyTest::SetUp();
    // A default record is in place before the test body runs, so a test that depends on stored
    // values serves its own record over this one.
    Serve(vs::MessageBrokerSettings());
  }

  // Returns the record of the single write made on the current server_. A second write fails the
  // size check, so tests that store several times either replace server_ in between or use Written
  // directly. With no write the check fails too, but a default record is returned so that back()
  // is not called on an empty vector.
  vs::MessageBrokerSettings Last() {
    const auto written = Written<vs::MessageBrokerSettings>();
    EXPECT_EQ(written.size(), 1u);
    return written.empty() ? vs::MessageBrokerSettings() : written.back();
  }
  // A self-signed server certificate under C:\pki: "<name>.pem" and
  // "<name>.der"; the key in "<name>.key".
  std::string Certificate(const std::string& name) {
    // The files lie at the host path that stands for the Windows folder: openssl needs the host
    // form, the command under test needs the Windows form. The return value is the Windows path
    // without a suffix, so callers append ".pem", ".der" or ".key" themselves.
    const auto folder = platform::fs::ToHostPath(L"C:\\pki");
    std::filesystem::create_directories(folder);
    const std::string base = (folder / name).string();
    st::Run("openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj /CN=" + name + " -keyout " +
            base + ".key -out " + base + ".pem -addext extendedKeyUsage=serverAuth 2>/dev/null");
    // The DER copy comes from the PEM file just written, so both hold the same certificate and can
    // be compared through PinnedText.
    st::Run("openssl x509 -in " + base + ".pem -outform DER -out " + base + ".der");
    return "C:\\pki\\" + name;
  }
  // A PKCS #12 file of a new certificate and its key, under the password.
  std::string Pkcs12(const std::string& name, const std::string& password) {
    // Certificate has to run first, because the export reads the .pem and .key files that it
    // leaves behind. An empty password is allowed and gives a file that opens without one.
    const std::string windows = Certificate(name);
    const std::string base = (platform::fs::ToHostPath(L"C:\\pki") / name).string();
    st::Run("openssl pkcs12 -export -in " + base + ".pem -inkey " + base + ".key -out " + base +
            ".p12 -passout pass:" + password);
    return windows + ".p12";
  }
  st::Bytes HostBytes(const std::string& windows_path) {
    return st::ReadFile(platform::fs::ToHostPath(platform::Utf8ToWide(windows_path)));
  }
  // The stored form of a pinned certificate: Base64 of its DER bytes.
  std::string PinnedText(const std::string& windows_base) {
    // Takes the path without a suffix, because the expected text is built from the DER file
    // whatever form the command was given. The context is freed only after the text has been made
    // from it.
    const st::Bytes der = HostBytes(windows_base + ".der");
    auto context = pc::CertCreateCertificateContext(pc::X509_ASN_ENCODING, der.data(),
                                                    static_cast<DWORD>(der.size()));
    const auto text = certificates::to_base64(context);
    pc::CertFreeCertificateContext(context);
    return std::string(text.begin(), text.end());
  }
};

std::string Text(const vs::ByteVector& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Feeds out-of-range or missing options to the command, then the accepted limits. The range checks
// do not depend on the action: the period 59 is refused for show and 3601 for disable, while 60
// and 3600 pass with enable. Values out of range or an unknown action give code 4, a missing type
// gives code 1.
TEST_F(MessageBrokerTest, OptionChecksRefuseBeforeTheServiceIsContacted) {
  struct Case {
    std::vector<const char*> args;
    int code;
    const char* output;
  } cases[] = {
      {{"--message-broker", "start"},
       4,
       "Invalid argument: must be one of <enable, disable, show, stats, global>\n"},
      {{"--message-broker", "enable"}, 1, "failed: type is required\n"},
      {{"--message-broker", "show", "--sync-period", "59"},
       4,
       "Synchronization period should be between 60 and 3600 seconds\n"},
      {{"--message-broker", "disable", "--sync-period", "3601"},
       4,
       "Synchronization period should be between 60 and 3600 seconds\n"},
      {{"--message-broker", "stats", "--event-limit", "99"},
       4,
       "Max Event Limit Per Hour should be between 100 and 1000000 events per hour\n"},
      {{"--message-broker", "show", "--event-limit", "1000001"},
       4,
       "Max Event Limit Per Hour should be between 100 and 1000000 events per hour\n"},
      {{"--message-broker", "show", "--exceed-limit", "4"},
       4,
       "Exceed Limit should be between 5% and 100%\n"},
      {{"--message-broker", "show", "--exceed-limit", "101"},
       4,
       "Exceed Limit should be between 5% and 100%\n"},
      {{"--message-broker", "enable", "--type", "orsa", "--send-period", "0"},
       4,
       "Send period should be between 1 and 3600 seconds\n"},
      {{"--message-broker", "enable", "--type", "orsa", "--send-period", "3601"},
       4,
       "Send period should be between 1 and 3600 seconds\n"},
  };
  // The expected text is streamed into the failure message because it tells which table entry went
  // wrong.
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.args), c.code) << c.output;
    EXPECT_EQ(Output(), c.output);
  }
  // The refused commands must not have registered a client. This has to be checked before the
  // accepted runs below, since those do register.
  EXPECT_TRUE(Registrations().empty());

  // The limits themselves pass.
  EXPECT_EQ(Run({"--message-broker", "enable", "--type", "ORSA", "--sync-period", "60",
                 "--event-limit", "100", "--exceed-limit", "5"}),
            0);
  EXPECT_EQ(Run({"--message-broker", "enable", "--type", "orsa", "--sync-period", "3600",
                 "--event-limit", "1000000", "--exceed-limit", "100"}),
            0);
  // The broker's send period, changed only when given.
  auto period = [&] { return Written<vs::MessageBrokerSettings>().back().SendPacketPeriod.Local; };
  // Both runs above left out --send-period, so this is still the default of the served record.
  EXPECT_EQ(period(), 30u);
  EXPECT_EQ(Run({"--message-broker", "enable", "--type", "orsa", "--send-period", "1"}), 0);
  EXPECT_EQ(period(), 1u);
  // The period is stored by disable as well as by enable, and 3600 is the upper limit of the
  // accepted range.
  EXPECT_EQ(Run({"--message-broker", "disable", "--type", "orsa", "--send-period", "3600"}), 0);
  EXPECT_EQ(period(), 3600u);
  // Two runs at the limits and two with a send period make four writes; the refused cases added
  // none.
  EXPECT_EQ(WriteCount(), 4u);
}

// Gives nearly all the orsa options in one command and checks the field that each one lands in.
// "Enable" and "YES" are capitalised on purpose: the action and the yes/no words are matched
// without regard to case.
TEST_F(MessageBrokerTest, EnableOrsaStoresConnectionCertificateServersAndThrottling) {
  const std::string server = Certificate("orsa-server");
  EXPECT_EQ(Run({"--message-broker",
                 "Enable",
                 "--type",
                 "orsa",
                 "--tls",
                 "no",
                 "--compression",
                 "no",
                 "--timeout",
                 "777",
                 "--pinned-certificate",
                 (server + ".pem").c_str(),
                 "--servers",
                 "a:1;;b:2",
                 "--sync-period",
                 "120",
                 "--use-proxy",
                 "YES",
                 "--throttling",
                 "no",
                 "--event-limit",
                 "5000",
                 "--exceed-limit",
                 "20"}),
            0)
      << Output();
  EXPECT_EQ(Output(), "");
  // Last also proves that the whole command led to one write, not one for each option.
  const vs::MessageBrokerSettings s = Last();
  EXPECT_TRUE(s.EnableOrsa.Local);
  // Refers into s, so s has to stay alive for as long as orsa is used.
  const vs::OrsaServerSettings& orsa = s.OrsaServer.Local;
  EXPECT_TRUE(orsa.UseTls);  // the pinned certificate asks for TLS
  EXPECT_FALSE(orsa.UseCompression);
  EXPECT_EQ(orsa.Timeout, 777u);
  EXPECT_TRUE(orsa.UsePinnedCertificate);
  EXPECT_EQ(Text(orsa.PinnedCertificate), PinnedText(server));
  // The list "a:1;;b:2" is split at each semicolon and the empty middle part is kept, which gives
  // three entries: a with port 1, an empty address with port 0, and b with port 2. The size is
  // asserted because the lines below index the list.
  ASSERT_EQ(orsa.Servers.size(), 3u);
  EXPECT_EQ(orsa.Servers[0]->Address, L"a");
  EXPECT_EQ(orsa.Servers[0]->Port, 1u);
  EXPECT_EQ(orsa.Servers[1]->Address, L"");
  EXPECT_EQ(orsa.Servers[1]->Port, 0u);
  EXPECT_EQ(orsa.Servers[2]->Address, L"b");
  EXPECT_EQ(orsa.Servers[2]->Port, 2u);
  EXPECT_EQ(orsa.Servers[2]->PortType, vs::SocketPortType::Tcp);
  EXPECT_EQ(orsa.SynchonizaitionPeriod, 120u);
  EXPECT_TRUE(orsa.UseProxy);
  EXPECT_FALSE(orsa.UseClientPinnedCertificate);
  // The throttling values belong to the whole broker and not to the orsa record, yet the same
  // command sets them. The limits are stored even though throttling itself is switched off.
  EXPECT_FALSE(s.Throttling.Local.Enable);
  EXPECT_EQ(s.Throttling.Local.MaxEventsPerHour, 5000u);
  EXPECT_EQ(s.Throttling.Local.ExceedLimitPerHour, 20u);
  // Enabling one producer leaves the other one as it was in the default record.
  EXPECT_FALSE(s.EnableJorv.Local);
  // One command registers once, however many options it carries.
  EXPECT_EQ(Registrations(), std::vector<std::uint16_t>{2});
}

// Pins the same certificate from a PEM, a DER and a bare Base64 file and expects identical stored
// text, then tries files that have to be refused. The refusals use show, which proves that the
// certificate is checked even when the action would not store it.
TEST_F(MessageBrokerTest, PinnedCertificateFormsGiveOneStoredTextAndBadFilesAreRefused) {
  const std::string base = Certificate("forms");
  const std::string pem = Text(HostBytes(base + ".pem"));
  // The same certificate as bare Base64 text, without the PEM lines.
  std::string bare;
  for (std::size_t at = 0; at < pem.size();) {
    // The last line may lack a newline. Then end is npos, substr takes the rest of the text, and
    // at is set to the size, which ends the loop.
    const std::size_t end = pem.find('\n', at);
    const std::string line = pem.substr(at, end - at);
    // The BEGIN and END lines of a PEM file start with five dashes; leaving them out keeps just
    // the Base64 lines.
    if (line.rfind("-----", 0) != 0) bare += line + "\n";
    at = end == std::string::npos ? pem.size() : end + 1;
  }
  st::WriteFile(platform::fs::ToHostPath(L"C:\\pki\\forms.b64"),
                st::Bytes(bare.begin(), bare.end()));
  st::WriteFile(platform::fs::ToHostPath(L"C:\\pki\\junk.txt"), st::Bytes{'n', 'o', 'p', 'e'});
  for (const char* suffix : {".pem", ".der", ".b64"}) {
    Serve(vs::MessageBrokerSettings());
    const std::string path = base + suffix;
    // The same server_ serves the three rounds, so the writes add up and each round has to compare
    // with the count before it. Last would fail here from the second round on.
    const auto before = Written<vs::MessageBrokerSettings>().size();
    EXPECT_EQ(
        Run({"--message-broker", "enable", "--type", "jorv", "--pinned-certificate", path.c_str()}),
        0)
        << suffix;
    const auto written = Written<vs::MessageBrokerSettings>();
    // Asserted, because back() on an empty vector is undefined.
    ASSERT_EQ(written.size(), before + 1);
    EXPECT_EQ(Text(written.back().JorvServer.Local.PinnedCertificate), PinnedText(base));
    EXPECT_TRUE(written.back().EnableJorv.Local);
  }
  // A revoked certificate is refused although untrusted roots are allowed.
  const std::string revoked = Certificate("revoked");
  const st::Bytes der = HostBytes(revoked + ".der");
  auto context = pc::CertCreateCertificateContext(pc::X509_ASN_ENCODING, der.data(),
                                                  static_cast<DWORD>(der.size()));
  // Being listed in the Disallowed store is what makes this certificate revoked for the check; it
  // is otherwise made the same way as the accepted one above.
  AddToSystemStore(L"Disallowed", context);
  pc::CertFreeCertificateContext(context);
  // A fatal failure in a helper returns from the helper alone, so the test has to stop here
  // itself. Without the entry in the store the next check would fail for a misleading reason.
  ASSERT_FALSE(HasFatalFailure());
  const std::string revoked_pem = revoked + ".pem";
  EXPECT_EQ(Run({"--message-broker", "show", "--pinned-certificate", revoked_pem.c_str()}), 3);
  EXPECT_EQ(Output(), "Certificate is untrusted or corrupted\n");

  // Counted after the accepted runs, so that the comparison at the end covers the junk, missing
  // and padded files.
  const std::size_t writes = WriteCount();
  EXPECT_EQ(Run({"--message-broker", "show", "--pinned-certificate", "C:\\pki\\junk.txt"}), 3);
  EXPECT_NE(Output().find("Certificate context is invalid"), std::string::npos) << Output();
  EXPECT_EQ(Run({"--message-broker", "show", "--pinned-certificate", "C:\\pki\\missing.pem"}), 3);
  EXPECT_NE(Output().find("error code 2"), std::string::npos) << Output();
  // A good certificate in a file above the cap of 1 MiB is not read at all.
  std::string padded = pem;
  // One byte over the cap: 1048576 + 1 = 1048577. The padding is newlines after a complete
  // certificate, so the size is the reason for the refusal and not the contents.
  padded.resize(1024 * 1024 + 1, '\n');
  st::WriteFile(platform::fs::ToHostPath(L"C:\\pki\\padded.pem"),
                st::Bytes(padded.begin(), padded.end()));
  EXPECT_EQ(Run({"--message-broker", "show", "--pinned-certificate", "C:\\pki\\padded.pem"}), 3);
  EXPECT_NE(Output().find("error code 223"), std::string::npos) << Output();
  EXPECT_EQ(WriteCount(), writes);
}

// Stores a PKCS #12 file for each producer, first with a password and then without. The file has
// to survive the trip byte for byte, while the password may appear neither in the log nor in clear
// in the record.
TEST_F(MessageBrokerTest, ClientCertificateTravelsAsOneLineAndItsPasswordEncrypted) {
  const std::string p12 = Pkcs12("client", "p12-secret");
  EXPECT_EQ(Run({"--message-broker", "enable", "--type", "orsa", "--client-certificate",
                 p12.c_str(), "--client-password", "p12-secret"}),
            0)
      << Output();
  // Copied by value, because the record returned by Last is a temporary.
  const vs::OrsaServerSettings orsa = Last().OrsaServer.Local;
  EXPECT_TRUE(orsa.UseClientPinnedCertificate);
  // TLS was not asked for on the command line; the client certificate alone turns it on, as a
  // pinned server certificate does.
  EXPECT_TRUE(orsa.UseTls);
  const std::string stored = Text(orsa.ClientPinnedCertificate);
  // A line break within the Base64 text would break the one-line form; decoding the text has to
  // give back the exact bytes of the file.
  EXPECT_EQ(stored.find_first_of("\r\n"), std::string::npos);
  EXPECT_EQ(system_audit::convertor::from_base64_string(stored), HostBytes(p12));
  // The encrypted form is not compared directly. It is decrypted with the test's key pair and
  // compared with the password that was typed.
  EXPECT_EQ(Decrypted(orsa.ClientPKCS12Password), L"p12-secret");
  for (const std::string& line : Log()) EXPECT_EQ(line.find("p12-secret"), std::string::npos);

  // A file without a password stores an empty password and needs no key.
  server_ = std::make_unique<ScriptedControlServer>();
  // The new server has seen no write and no call yet, so Last finds one record and the list of
  // procedures below covers this run alone.
  Serve(vs::MessageBrokerSettings());
  const std::string open = Pkcs12("open", "");
  EXPECT_EQ(
      Run({"--message-broker", "enable", "--type", "jorv", "--client-certificate", open.c_str()}),
      0)
      << Output();
  const vs::JorvServerSettings jorv = Last().JorvServer.Local;
  EXPECT_TRUE(jorv.UseClientPinnedCertificate);
  EXPECT_TRUE(jorv.ClientPKCS12Password.empty());
  // With nothing to encrypt the command must not ask the service for its public key, so an
  // installation without a key can still store such a file.
  for (const std::uint16_t procedure : server_->procedures())
    EXPECT_NE(procedure, cr::GetPublicCryptoKeyForSettings);
}

// A PKCS #12 file that cannot be opened ends the command with code 3. A missing and a wrong
// password give the same text, and so do a broken and an absent file, so the output does not tell
// the two apart.
TEST_F(MessageBrokerTest, ClientCertificateRefusals) {
  const std::string p12 = Pkcs12("locked", "right");
  st::WriteFile(platform::fs::ToHostPath(L"C:\\pki\\not.p12"), st::Bytes{1, 2, 3, 4});
  struct Case {
    std::vector<const char*> args;
    const char* output;
  } cases[] = {
      {{"--message-broker", "enable", "--type", "orsa", "--client-certificate", p12.c_str()},
       "Password for client certificate is required\n"},
      {{"--message-broker", "enable", "--type", "orsa", "--client-certificate", p12.c_str(),
        "--client-password", "wrong"},
       "Password for client certificate is required\n"},
      {{"--message-broker", "show", "--client-certificate", "C:\\pki\\not.p12"},
       "PKCS#12 is corrupted\n"},
      {{"--message-broker", "show", "--client-certificate", "C:\\pki\\absent.p12"},
       "PKCS#12 is corrupted\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.args), 3) << c.output;
    EXPECT_EQ(Output(), c.output);
  }
  // The certificate is opened before the client registers, so none of these cases reaches the
  // service.
  EXPECT_TRUE(Registrations().empty());

  // Before Windows 6.0 the TLS library parses the blob and gives its own text.
  const platform::OsIdentity saved = platform::GetOsIdentity();
  // The identity is state shared by the whole process. It is changed for one run and put back
  // before the results are checked, as the later run with the right password must see the real
  // system again.
  platform::OsIdentity old = saved;
  old.major_version = 5;
  platform::SetOsIdentity(old);
  EXPECT_EQ(Run({"--message-broker", "enable", "--type", "orsa", "--client-certificate",
                 p12.c_str(), "--client-password", "wrong"}),
            3);
  // Taken before the next Run so that the text can be examined after the identity is restored.
  const std::string output = Output();
  platform::SetOsIdentity(saved);
  EXPECT_NE(output.find("\nClient certificate is untrusted or corrupted\n"), std::string::npos)
      << output;
  // The command's own sentence comes last. A longer output, with a newline ahead of that sentence,
  // shows that the text of the TLS library was printed before it without fixing its wording.
  EXPECT_GT(output.size(), std::string("Client certificate is untrusted or corrupted\n").size());

  // A service without a public key: the password is not stored at all.
  server_->Answer<cr::GetPublicCryptoKeyForSettings>(0, cr::BytesArg{});
  // The password is right this time, so the file opens and the command gets as far as asking for
  // the key. The call succeeds with an empty buffer, which counts as a failure: code 2 and no
  // write, rather than a record without its password.
  EXPECT_EQ(Run({"--message-broker", "enable", "--type", "orsa", "--client-certificate",
                 p12.c_str(), "--client-password", "right"}),
            2);
  EXPECT_EQ(WriteCount(), 0u);
  EXPECT_TRUE(Logged("200 key's buffer is empty"));
  EXPECT_TRUE(Logged("200 Cannot get public key from product"));
}

// Checks what a command must leave alone. Each part starts from a known record, runs one command
// and looks both at the field that should change and at the neighbours that should not.
TEST_F(MessageBrokerTest, DisableKeepsCertificatesAndPinningAndOtherProducersFollowTheirOwnFields) {
  vs::MessageBrokerSettings settings;
  settings.EnableOrsa.Local = true;
  settings.OrsaServer.Local.UseTls = true;
  settings.OrsaServer.Local.UsePinnedCertificate = true;
  // One-letter values are enough here: the stored bytes are carried through and not parsed when no
  // certificate option is given.
  settings.OrsaServer.Local.PinnedCertificate = {'P'};
  settings.OrsaServer.Local.UseClientPinnedCertificate = true;
  settings.OrsaServer.Local.ClientPinnedCertificate = {'C'};
  settings.EnableJorv.Local = true;
  settings.EnableKafka.Local = true;
  settings.Kafka.Local.Topic = L"events";
  Serve(settings);
  EXPECT_EQ(Run({"--message-broker", "disable", "--type", "orsa"}), 0);
  vs::MessageBrokerSettings s = Last();
  EXPECT_FALSE(s.EnableOrsa.Local);
  // Without a certificate option the link stays pinned as it was.
  EXPECT_TRUE(s.OrsaServer.Local.UsePinnedCertificate);
  EXPECT_TRUE(s.OrsaServer.Local.UseClientPinnedCertificate);
  EXPECT_TRUE(s.OrsaServer.Local.UseTls);
  EXPECT_EQ(Text(s.OrsaServer.Local.PinnedCertificate), "P");
  EXPECT_EQ(Text(s.OrsaServer.Local.ClientPinnedCertificate), "C");
  // Kafka has no options in this command, so its fields have to come through the read and the
  // write unchanged.
  EXPECT_TRUE(s.EnableKafka.Local);
  EXPECT_EQ(s.Kafka.Local.Topic, L"events");

  // Nor does a change of the time-out open either link to an impersonator.
  for (const char* type : {"orsa", "jorv"}) {
    vs::MessageBrokerSettings pinned;
    // The two server records have different types. The casts to their common base give the list
    // one element type, so that one loop can serve both.
    for (vs::TelemetryServerSettings* server :
         {static_cast<vs::TelemetryServerSettings*>(&pinned.OrsaServer.Local),
          static_cast<vs::TelemetryServerSettings*>(&pinned.JorvServer.Local)}) {
      server->UsePinnedCertificate = true;
      server->UseClientPinnedCertificate = true;
    }
    server_ = std::make_unique<ScriptedControlServer>();
    Serve(pinned);
    EXPECT_EQ(Run({"--message-broker", "enable", "--type", type, "--timeout", "5000"}), 0);
    s = Last();
    for (const vs::TelemetryServerSettings* server :
         {static_cast<const vs::TelemetryServerSettings*>(&s.OrsaServer.Local),
          static_cast<const vs::TelemetryServerSettings*>(&s.JorvServer.Local)}) {
      // Both links are checked for each type: the one being changed keeps its pinning, and the
      // other is not touched.
      EXPECT_TRUE(server->UsePinnedCertificate) << type;
      EXPECT_TRUE(server->UseClientPinnedCertificate) << type;
    }
  }

  server_ = std::make_unique<ScriptedControlServer>();
  Serve(settings);
  // With global the named producer ends up disabled: Jorv was enabled in the served record and is
  // off afterwards. The type is accepted in capitals.
  EXPECT_EQ(Run({"--message-broker", "global", "--type", "JORV"}), 0);
  EXPECT_FALSE(Last().EnableJorv.Local);

  // A word that names no producer changes only the throttling.
  server_ = std::make_unique<ScriptedControlServer>();
  Serve(settings);
  // The type is neither refused nor acted on: Orsa keeps its state, and the event limit of 200 is
  // still stored.
  EXPECT_EQ(Run({"--message-broker", "enable", "--type", "kafka", "--event-limit", "200"}), 0);
  s = Last();
  EXPECT_TRUE(s.EnableOrsa.Local);
  EXPECT_TRUE(s.OrsaServer.Local.UsePinnedCertificate);
  EXPECT_EQ(s.Throttling.Local.MaxEventsPerHour, 200u);

  // Syslog: the first server replaces the record; use-proxy is not its option.
  server_ = std::make_unique<ScriptedControlServer>();
  Serve(settings);
  // Of the two servers given, log.local:514 is stored and other:1 is dropped, because the syslog
  // record has room for a single server. The word "maybe" would be refused for orsa, but here the
  // option is not looked at.
  EXPECT_EQ(Run({"--message-broker", "enable", "--type", "syslog", "--servers",
                 "log.local:514;other:1", "--tls", "yes", "--use-proxy", "maybe"}),
            0);
  s = Last();
  EXPECT_TRUE(s.EnableSyslog.Local);
  EXPECT_EQ(s.SyslogServer.Local.Server.Address, L"log.local");
  EXPECT_EQ(s.SyslogServer.Local.Server.Port, 514u);
  EXPECT_TRUE(s.SyslogServer.Local.UseTls);
}

// Covers errors that show up once the client has registered: bad option values first, then a
// service that refuses the write or the read.
TEST_F(MessageBrokerTest, FailuresAfterTheConnection) {
  EXPECT_EQ(Run({"--message-broker", "enable", "--type", "orsa", "--use-proxy", "maybe"}), 4);
  EXPECT_EQ(Output(), "Invalid argument: use-proxy must be one of <yes, no>\n");
  // The registration is there, unlike in the range checks, so use-proxy is examined after the
  // connection is made.
  EXPECT_EQ(Registrations(), std::vector<std::uint16_t>{2});
  // The port "x" is not a number. The conversion throws, and the command turns the exception into
  // code 2 with its text.
  EXPECT_EQ(Run({"--message-broker", "enable", "--type", "orsa", "--servers", "a:x"}), 2);
  EXPECT_EQ(Output(), "Unexpected result.\nbad lexical cast: source type value could not be interpreted as target\n");
  EXPECT_EQ(WriteCount(), 0u);

  // The condition limits the answer 26 to writes of section 4; the status then appears as it is in
  // the printed text.
  server_->AnswerWhen<cr::SetSettings>(Field(std::int64_t{4}), 26);
  EXPECT_EQ(Run({"--message-broker", "disable", "--type", "orsa"}), 2);
  EXPECT_EQ(Output(), "failed: 26\n");
  // Now the read fails instead of the write, which show reports in the same form.
  Refuse<vs::MessageBrokerSettings>(5);
  EXPECT_EQ(Run({"--message-broker", "show"}), 2);
  EXPECT_EQ(Output(), "failed: 5\n");
}

// Compares the complete output, including its mixed line ends. Where a record is locked the
// enforced one is printed as a whole: the time-out is 4242 and not the local 1, and fields not set
// here, such as the sync period of 300, come from the enforced record's defaults.
TEST_F(MessageBrokerTest, ShowPrintsEffectiveValuesWithTheLockedRecordAsAUnit) {
  vs::MessageBrokerSettings settings;
  settings.EnableOrsa.Local = true;
  settings.OrsaServer.Local.Timeout = 1;
  settings.OrsaServer.Locked = true;
  vs::OrsaServerSettings& enforced = settings.OrsaServer.Enforced;
  enforced.Timeout = 4242;
  enforced.UseTls = true;
  enforced.UsePinnedCertificate = true;
  // This value ends in a newline and the client certificate below does not. The bytes are printed
  // as stored, so "orsa.servers" follows "CLI" on the same line in the expected text.
  enforced.PinnedCertificate = {'P', 'I', 'N', '\n'};
  enforced.UseClientPinnedCertificate = true;
  enforced.ClientPinnedCertificate = {'C', 'L', 'I'};
  enforced.Servers.push_back(std::make_shared<vs::ServerAddress>(vs::ServerAddress{L"o", 443}));
  settings.EnableSyslog.Local = true;
  settings.SyslogServer.Local.Server = vs::ServerAddress{L"log", 514};
  settings.SyslogServer.Local.Type = vs::SyslogType::LEEF;
  // The certificate is shown even though use_pinned_certificate is false for this link.
  settings.JorvServer.Local.PinnedCertificate = {'J'};
  Serve(settings);
  const std::string common_head =
      "general.transmission_period=30\ngeneral.event_limit_per_package=1024\n"
      "throttling.enable=true\r\nthrottling.max_event_per_hour=3000\r\n"
      "throttling.exceed_limit=15\r\n"
      "orsa.enable=true\norsa.timeout=4242\norsa.tls=true\norsa.use_pinned_certificate=true\n"
      "orsa.use_client_certificate=true\norsa.compression=true\norsa.sync_period=300\n"
      "orsa.use_event_cache=false\norsa.event_cache_ttl=86400\norsa.use-proxy=false\n"
      "orsa.pinned_certificate=\nPIN\norsa.client_certificate=\nCLIorsa.servers=o:443;\n\n";
  const std::string jorv =
      "jorv.enable=false\njorv.timeout=10000\njorv.tls=false\njorv.use_pinned_certificate=false\n"
      "jorv.use_client_certificate=false\njorv.compression=true\njorv.use-proxy=false\n"
      "\njorv.pinned_certificate=\nJjorv.servers=\n";
  EXPECT_EQ(Run({"--message-broker", "show"}), 0);
  EXPECT_EQ(Output(), common_head + jorv);
  // show2 differs from show by the syslog block, which stands between the orsa and jorv blocks.
  EXPECT_EQ(Run({"--message-broker", "show2"}), 0);
  EXPECT_EQ(Output(),
            common_head + "syslog.enable=true\nsyslog.type=LEEF\nsyslog.server=log: 514\n" + jorv);
  EXPECT_EQ(WriteCount(), 0u);
}

// Sends a serialized statistics record as the service's answer and compares the printed table
// character by character.
TEST_F(MessageBrokerTest, StatsPrintsTheTableAndTheSumOfTheSentColumn) {
  vs::MessageBrokerStatistics statistics;
  statistics.StartTime = 1614834367;  // 2021-03-04T05:06:07Z
  statistics.Duration = 3600;
  statistics.AccountLogon = 5;
  statistics.NumAccountLogon = 10;
  statistics.NumWindowsRegistry = 4000000000ull;
  // The total of 8000000000 does not fit in 32 bits, so a counter or a sum that was cut short
  // would show up in the table.
  statistics.NumWindowsRegistry += 4000000000ull;
  statistics.NumSummary = 999;  // not part of the sum
  // Has no row in the table and must not be added to the sum either.
  statistics.NumCodeInjection = 77;
  statistics.Average = 12;
  statistics.Throttled = 3;
  statistics.NumThrottled = 6;
  // The answer travels as a blob: the record is written to a container, and the container is
  // turned into bytes.
  auto container = cctool::Serialization::StlDTree::CreateContainer();
  vs::Serialize(statistics, *container);
  cr::BytesArg blob;
  cctool::Serialization::GetBinary(*container, blob.bytes, false);
  server_->Answer<cr::GetMessageBrokerStatistics>(0, blob);
  EXPECT_EQ(Run({"--message-broker", "stats"}), 0);
  // The rule is as wide as a row: 16 + 11 + 16 = 43 characters.
  const std::string rule = std::string(43, '-') + "\r\n";
  auto row = [](const char* label, const char* hour, const char* sent) {
    char line[80];
    std::snprintf(line, sizeof line, "%-16s%11s%16s\r\n", label, hour, sent);
    return std::string(line);
  };
  // The last sum covers the listed event rows: 10 + 8000000000 = 8000000010. The throttled count
  // of 6 is shown below it and left out.
  const std::string expected =
      "\r\nStart time: 2021-03-04T05:06:07Z\r\nDuration  : 3600 seconds\r\n" + rule +
      row("Event Type", "Events/Hour", "Sent") + rule + row("AccountLogon", "5", "10") +
      row("ConsoleInput", "0", "0") + row("FileChange", "0", "0") + row("HttpRequest", "0", "0") +
      row("HttpResponse", "0", "0") + row("ListenPort", "0", "0") + row("LoadImage", "0", "0") +
      row("NetworkConn", "0", "0") + row("ProcessCreate", "0", "0") + row("ProcessExit", "0", "0") +
      row("ProcessTkChng", "0", "0") + row("AllThreatDtct", "0", "0") +
      row("WinEventLog", "0", "0") + row("WinRegistry", "0", "8000000000") +
      row("Average/Summary", "12", "8000000010") + row("Throttled", "3", "6");
  EXPECT_EQ(Output(), expected);

  server_->Answer<cr::GetMessageBrokerStatistics>(-7);
  EXPECT_EQ(Run({"--message-broker", "stats"}), 2);
  EXPECT_EQ(Output(), "Unable to get statistics: status=-7\n");
  // The log shows the status as 16 bits in hexadecimal: 65536 - 7 = 65529, which is 0xfff9. The
  // printed text keeps the signed decimal form.
  EXPECT_TRUE(Logged("200 Unable to get statistics: status=0xfff9"));
}

}  // namespace
}  // namespace agent::testing
