// A per-test host root with a scripted main service on "velta", the utility's
// console and its "agent" log captured, and helpers that serve and read back
// settings sections in the blob form of the control interface; with the
// service's settings key pair for the commands that seal secrets.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agent/agent_log.h"
#include "agent/console.h"
#include "agent/dispatch.h"
#include "agent/settings_section.h"
#include "agent/tests/command_line.h"
#include "ipcclient/testing/scripted_control_server.h"
#include "logging/testing/capture_sink.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/text.h"
#include "platform/crypto/cert_store.h"
#include "platform/crypto/wincrypt.h"
#include "platform/rpc/runtime.h"
#include "tool/crypt/encryption.h"

namespace agent::testing {

namespace cr = VELTA::ControlRpc;
using VELTA::testing::Field;
using VELTA::testing::RecordedCall;
using VELTA::testing::ScriptedControlServer;

class AgentTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    LogEnabled(200);  // the channel is taken before the capture sets its level
    log_ = std::make_unique<logging::testing::ScopedCapture>("agent");
    agent::testing::SetConsoleStream(&console_);
    server_ = std::make_unique<ScriptedControlServer>();
  }
  void TearDown() override {
    server_.reset();
    platform::rpc::testing::ResetRuntime();
    agent::testing::SetConsoleStream(nullptr);
    log_.reset();
    HostRootTest::TearDown();
  }

  // The utility's command line (without the program name): its exit code.
  int Run(std::initializer_list<const char*> arguments) {
    return Run(std::vector<const char*>(arguments));
  }
  // The same for a command line kept in a table of cases.
  int Run(const std::vector<const char*>& arguments) {
    console_.str("");
    return RunUtf8CommandLine(arguments);
  }
  std::string Output() const { return console_.str(); }
  std::vector<std::string> Log() const { return (*log_)->lines(); }
  bool Logged(const std::string& line) const {
    for (const std::string& record : Log())
      if (record == line) return true;
    return false;
  }

  // Procedure 24 answers the section's blob for its id.
  template <class T>
  void Serve(const T& settings) {
    const VELTA::Settings::SettingsHolder<T> holder(settings);
    cr::BytesArg out;
    out.bytes = SectionBlob(holder);
    server_->AnswerWhen<cr::GetSettings>(
        Field(std::int64_t{VELTA::Settings::SectionTraits<T>::kId}), 0, out);
  }
  // Procedure 24 refuses the section.
  template <class T>
  void Refuse(std::int16_t status) {
    server_->AnswerWhen<cr::GetSettings>(
        Field(std::int64_t{VELTA::Settings::SectionTraits<T>::kId}), status);
  }
  // The sections procedure 25 received for the id, in order.
  template <class T>
  std::vector<T> Written() const {
    std::vector<T> out;
    for (const RecordedCall& call : server_->calls()) {
      if (call.procedure != cr::SetSettings || call.fields.size() < 2) continue;
      if (std::get<std::int64_t>(call.fields[0]) != VELTA::Settings::SectionTraits<T>::kId)
        continue;
      VELTA::Settings::SettingsHolder<T> holder;
      ReadSectionBlob(std::get<std::vector<std::uint8_t>>(call.fields[1]), holder);
      out.push_back(holder.Get());
    }
    return out;
  }
  // Adds the certificate to the local machine's system store `name` (call
  // under ASSERT_NO_FATAL_FAILURE).
  static void AddToSystemStore(const wchar_t* name, platform::crypto::PCCERT_CONTEXT certificate) {
    namespace pc = platform::crypto;
    const auto store = pc::CertOpenStore(pc::CERT_STORE_PROV_SYSTEM, 0, 0,
                                         pc::CERT_SYSTEM_STORE_LOCAL_MACHINE, name);
    ASSERT_NE(store, nullptr) << "store " << platform::WideToUtf8(name);
    const bool added =
        pc::CertAddCertificateContextToStore(store, certificate, pc::CERT_STORE_ADD_NEW, nullptr);
    pc::CertCloseStore(store, 0);
    ASSERT_TRUE(added) << "store " << platform::WideToUtf8(name);
  }
  std::size_t WriteCount() const {
    std::size_t n = 0;
    for (const std::uint16_t procedure : server_->procedures()) n += procedure == cr::SetSettings;
    return n;
  }
  // The registrations the commands made (2, 3 or 4), in order.
  std::vector<std::uint16_t> Registrations() const {
    std::vector<std::uint16_t> out;
    for (const std::uint16_t procedure : server_->procedures())
      if (procedure >= 2 && procedure <= 4) out.push_back(procedure);
    return out;
  }

  std::ostringstream console_;
  std::unique_ptr<logging::testing::ScopedCapture> log_;
  std::unique_ptr<ScriptedControlServer> server_;
};

// The service's settings key pair: procedure 0 answers its public blob, and
// what a command sealed with it is opened again.
class SettingsKeyTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    namespace pc = platform::crypto;
    pc::HCRYPTPROV provider = 0;
    ASSERT_TRUE(pc::CryptAcquireContextW(&provider, nullptr, nullptr, pc::PROV_RSA_FULL,
                                         pc::CRYPT_VERIFYCONTEXT));
    pc::HCRYPTKEY key = 0;
    ASSERT_TRUE(pc::CryptGenKey(provider, pc::CALG_RSA_KEYX, pc::CRYPT_EXPORTABLE, &key));
    key_ = tool::crypt::key_handle(key, provider);
    cr::BytesArg blob;
    ASSERT_TRUE(tool::crypt::encryption::ExportKey(key_, blob.bytes, pc::PUBLICKEYBLOB, 0));
    server_->Answer<cr::GetPublicCryptoKeyForSettings>(0, blob);
  }
  // The UTF-16LE text sealed with the public key.
  std::wstring Decrypted(const std::vector<std::uint8_t>& sealed) {
    const tool::secure_buffer plain = tool::crypt::encryption::Decrypt(key_, sealed, true);
    return platform::Utf16LeDecode(plain.data(), plain.size());
  }

  tool::crypt::key_handle key_;
};

}  // namespace agent::testing
