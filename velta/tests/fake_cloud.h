// The fake cloud server (peers/cloud_server) for tests of the cloud service:
// its TLS key made with openssl and pinned in the client key file of the
// product's cloud folder, its port in the client file there. Tests of the
// service in their own process and of the running program share it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/testing/child_process.h"
#include "platform/base/testing/command_output.h"
#include "updater_helper/tests/vxs_test_pki.h"

namespace velta::cloud_testing {

inline std::string Shell(const std::string& command) {
  return platform::testing::CommandOutput(command.c_str()).value_or("<failed>");
}

// Starts the server with its files in `folder`: `members` are the script's
// members beyond the key and the output folder (reputation, services, ...),
// each with its leading comma. `qel` is the product's cloud folder, which
// gets the pinned key and the endpoint.
inline void StartFakeCloud(const std::filesystem::path& folder, const std::filesystem::path& qel,
                           const std::string& members, const char* server_py,
                           const char* fixtures_py,
                           std::unique_ptr<platform::testing::ChildProcess>* server) {
  std::filesystem::create_directories(folder);
  std::filesystem::create_directories(qel);
  const std::string base = (folder / "server").string();
  Shell("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 2 -keyout '" + base +
        ".key' -out '" + base + ".pem' 2>/dev/null");
  const std::string spki = Shell("openssl x509 -in '" + base +
                                 ".pem' -pubkey -noout | openssl pkey -pubin -outform DER | "
                                 "od -An -v -tx1 | tr -d ' \\n'");
  ASSERT_GT(spki.size(), 100u) << spki;
  // The client's key file pins the server's key.
  std::ofstream(folder / "keys.json")
      << "[{\"type\": 1, \"keyId\": 7, \"ctime\": 0, \"ttl\": 0, \"pubKeys\": [{\"format\": "
         "1, \"data\": \""
      << spki << "\"}], \"privKeys\": []}]";
  ASSERT_EQ(Shell(std::string("python3 ") + fixtures_py + " write-keys '" +
                  (qel / "qelcliwin32keys.dat").string() + "' '" + (folder / "keys.json").string() +
                  "' && echo done"),
            "done\n");
  std::ofstream(folder / "script.json") << "{\"cert\": \"" << base << ".pem\", \"key\": \"" << base
                                        << ".key\", \"out\": \"" << folder.string()
                                        << "\", \"udp_key\": \"00\"" << members << "}";
  *server = std::make_unique<platform::testing::ChildProcess>(std::vector<std::string>{
      "/usr/bin/python3", server_py, (folder / "script.json").string()});
  const auto line = (*server)->ReadLine(std::chrono::seconds(20));
  ASSERT_TRUE(line);
  const auto at = line->find("\"direct\": ");
  ASSERT_NE(at, std::string::npos) << *line;
  std::ofstream(qel / "kc_velta39.xml") << "<client><endpoint host=\"127.0.0.1\" port=\""
                                        << std::stoi(line->substr(at + 10)) << "\"/></client>";
}

// The product's root in the data folder vouches (through the signed
// test-root holder) for a test root, which issued the fake cloud's key for
// managed-detection task lists; the key's PEM files go to `folder`, and the
// script member that has the server sign with them is returned.
inline std::string InstallMdrSigningRoots(const std::filesystem::path& data_folder,
                                          const std::filesystem::path& folder) {
  using VELTA::updater_helper::testing::TestCertificate;
  namespace pki = VELTA::updater_helper::testing;
  const TestCertificate root("Product Root", 1, nullptr, true);
  const TestCertificate holder_signer("Test Root Holder", 2, &root, false,
                                      pki::kTestRootPurposeOid);
  const TestCertificate test_root("Test Root", 3, nullptr, true);
  const TestCertificate mdr_signer("Managed Detection Tasks", 4, &test_root, false,
                                   pki::kMdrTaskPurposeOid);
  std::filesystem::create_directories(data_folder);
  const auto write = [](const std::filesystem::path& path, const pki::Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
  };
  EXPECT_TRUE(write(data_folder / "3520p1.cer", root.Der()));
  EXPECT_TRUE(write(data_folder / "vxs_test_roots.json",
                    holder_signer.Sign(pki::TestRootHolderJson({test_root.Der()}))));
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "mdr.pem") << mdr_signer.Pem();
  std::ofstream(folder / "mdr.key") << mdr_signer.KeyPem();
  return ", \"sign\": {\"cert\": \"" + (folder / "mdr.pem").string() + "\", \"key\": \"" +
         (folder / "mdr.key").string() + "\"}";
}

}  // namespace velta::cloud_testing
