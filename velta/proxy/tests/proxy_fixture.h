// What the proxy tests share: a host root with a crypto provider of its own,
// the proxy channel captured, and a provider whose signal is recorded.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "logging/testing/capture_sink.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/testing/wait.h"
#include "platform/base/text.h"
#include "platform/security/sid.h"
#include "platform/security/wts.h"
#include "tool/crypt/crypto_provider.h"
#include "velta/proxy/proxy_log.h"
#include "velta/proxy/proxy_provider.h"

namespace VELTA::BL::testing {

using platform::testing::WaitUntil;

// Between the look-ups for a real prompt program's endpoint: room for a slow
// start on a busy machine within the three look-ups.
inline constexpr DWORD kPauseMs = 2000;

class ProxyFixture : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    ProxyLog();
    capture_ = std::make_unique<logging::testing::ScopedCapture>("proxy");
    std::filesystem::create_directories(drive_c() / "keys");
    store_ = std::make_unique<FileCryptKeyPairStore>(L"C:\\keys\\pair.bin");
    crypto_ = std::make_unique<CryptoProvider>(*store_);
  }
  void TearDown() override {
    provider_.reset();
    crypto_.reset();
    capture_.reset();
    HostRootTest::TearDown();
  }

  // The provider over `settings`, its signal recorded.
  ProxyProvider& MakeProvider(const Settings::ProxyProviderSettings& settings = {},
                              ProxyProvider::PromptOptions prompt = {60, kPauseMs, {}}) {
    provider_ = std::make_unique<ProxyProvider>(
        settings, [this]() -> CryptoProvider& { return *crypto_; }, std::move(prompt));
    provider_->signal().connect([this](const Settings::ProxyProviderSettings& s) {
      std::lock_guard lock(mutex_);
      emitted_.push_back(s);
    });
    return *provider_;
  }
  std::vector<Settings::ProxyProviderSettings> Emitted() {
    std::lock_guard lock(mutex_);
    return emitted_;
  }
  std::wstring Decrypt(const std::vector<std::uint8_t>& password) {
    const tool::secure_buffer plain = crypto_->Decrypt(password);
    return platform::Utf16LeDecode(plain.data(), plain.size());
  }
  // The console user's SID (the account that prepared the root).
  static std::wstring ConsoleUserSid() {
    const auto sessions = platform::security::testing::WtsSessions();
    return platform::security::ConvertSidToStringSid(
        platform::security::SidFromUid(sessions.at(1).uid.value()));
  }
  logging::testing::CaptureSink& log() { return capture_->sink(); }
  // No record of the channel holds the text.
  bool NeverLogged(const std::string& text) {
    for (const auto& line : log().lines())
      if (line.find(text) != std::string::npos) return false;
    return true;
  }

  std::unique_ptr<logging::testing::ScopedCapture> capture_;
  std::unique_ptr<FileCryptKeyPairStore> store_;
  std::unique_ptr<CryptoProvider> crypto_;
  std::unique_ptr<ProxyProvider> provider_;
  std::mutex mutex_;
  std::vector<Settings::ProxyProviderSettings> emitted_;
};

}  // namespace VELTA::BL::testing
