// The image-track-changes database the agent's critical part opens: where
// images.db lies (the Application settings, a locking policy), what a failure
// to open it does to the start-up, and the look-up of the predefined
// exclusions.
#include "velta/image_track_changes.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "logging/testing/capture_sink.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/fs/attributes.h"
#include "settings/settings_ser/application_settings.h"
#include "settings/store/holders.h"
#include "tool/system_audit/image_info_cache.h"
#include "tool/system_audit/image_info_lookup.h"
#include "tool/trustee_provider/hash_provider.h"
#include "velta/detail/settings_log.h"
#include "velta/detail/settings_manager.h"
#include "velta/detail/storage_api.h"

namespace VELTA::BL {
namespace {

constexpr std::size_t kImageSlot = static_cast<std::size_t>(FeatureSlot::kImageTrackChangesDatabase);
constexpr std::size_t kKillChainSlot = static_cast<std::size_t>(FeatureSlot::kKillChainEventStorage);

class ImageTrackChangesTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    detail::SettingsLogger();
    capture_ = std::make_unique<logging::testing::ScopedCapture>("bl");
  }
  void TearDown() override {
    // A test can end with the agent running, already shut down or, after an early failure, never
    // made, so both checks are needed. The agent goes before the capture and the host root, which
    // it may still use while it stops.
    if (agent_ && !agent_->IsShuttingDown()) agent_->Shutdown();
    agent_.reset();
    capture_.reset();
    HostRootTest::TearDown();
  }
  // The settings manager (with the event notifier its changes go to) and the
  // database of the default table; `before` runs ahead of the database.
  FeatureFactoryTable Table(std::function<void(SystemMonitorAgent&)> before = {}) {
    const FeatureFactoryTable defaults = DefaultFeatureFactories();
    FeatureFactoryTable table;
    for (FeatureSlot slot : {FeatureSlot::kSettingsManager, FeatureSlot::kEventNotifier}) {
      table[static_cast<std::size_t>(slot)] = defaults[static_cast<std::size_t>(slot)];
    }
    // `make` is copied into the closure because `defaults` is gone once Table returns. `before`
    // runs inside the slot's own factory, just ahead of the database reading its settings; the
    // hooks write through the settings manager, so that must exist by then.
    table[kImageSlot] = [before, make = defaults[kImageSlot]](SystemMonitorAgent& agent) {
      if (before) before(agent);
      return make(agent);
    };
    // Captures the fixture, so the table must not outlive it. The count shows whether the critical
    // part came as far as this slot: 1 after a good start, 0 when the database's factory throws.
    table[kKillChainSlot] = [this](SystemMonitorAgent&) {
      ++kill_chain_made_;
      return std::make_unique<Feature>();
    };
    return table;
  }
  // Null when the slot is empty or holds another type, hence the ASSERT_NE ahead of each use. The
  // pointer owns nothing and must not be kept past agent_.reset().
  ImageTrackChangesDatabase* Database() {
    return dynamic_cast<ImageTrackChangesDatabase*>(agent_->GetImageTrackChangesDatabase().get());
  }
  // Takes the agent's own Windows path, not a host path. A folder counts as existing too, so the
  // tests ask for images.db by name.
  static bool Exists(const std::wstring& path) {
    return platform::fs::GetFileAttributes(path) != platform::fs::INVALID_FILE_ATTRIBUTES;
  }

  std::unique_ptr<logging::testing::ScopedCapture> capture_;
  std::unique_ptr<SystemMonitorAgent> agent_;
  int kill_chain_made_ = 0;
};

TEST_F(ImageTrackChangesTest, CriticalPartOpensImagesDbInTheDefaultFolderAndKeepsItsRows) {
  const std::wstring folder = GetDataFolder() + L"Cache\\Images\\";
  system_audit::image_info record;
  record.set_image_hash(std::vector<std::uint8_t>(32, 0x42));
  record.set_file_path(L"C:\\Tools\\kept.exe");
  {
    agent_ = std::make_unique<SystemMonitorAgent>(Table());
    agent_->StartCriticalPart();
    ASSERT_NE(Database(), nullptr);
    EXPECT_EQ(Database()->folder(), folder);
    EXPECT_TRUE(Exists(folder + L"images.db"));
    EXPECT_EQ(capture_->sink().Count("System monitor agent created the Image Track Changes Database"),
              1u);
    EXPECT_EQ(capture_->sink().Count("Unable to load Application Settings"), 0u);
    EXPECT_EQ(kill_chain_made_, 1);
    ASSERT_TRUE(Database()->cache().update(record));
    // The first agent is stopped and destroyed before the second one is made, so two agents never
    // hold the same images.db, and the look-up further down goes through a newly opened database.
    agent_->Shutdown();
    agent_.reset();
  }
  // The next start finds what the last one stored.
  agent_ = std::make_unique<SystemMonitorAgent>(Table());
  agent_->StartCriticalPart();
  ASSERT_NE(Database(), nullptr);
  system_audit::image_info found;
  ASSERT_TRUE(Database()->cache().get_image_info(record.image_hash(), found));
  EXPECT_EQ(found.file_path(), L"C:\\Tools\\kept.exe");
}

TEST_F(ImageTrackChangesTest, LockedPolicyPathWinsOverTheLocalOne) {
  // An ASSERT inside the hook leaves just the hook, not the test: the database would still be
  // made, with the settings as they stood, and the folder check below would then fail.
  agent_ = std::make_unique<SystemMonitorAgent>(Table([](SystemMonitorAgent& agent) {
    Settings::ApplicationSettings local;
    ASSERT_TRUE(agent.GetSettingsManager().GetSettings(local));
    local.ImageCachePath.Local = L"C:\\Local\\Images\\";
    ASSERT_TRUE(agent.GetSettingsManager().SetSettings(local));
    Settings::PolicyHolder<Settings::ApplicationPolicy> policy;
    policy.Get().ImageCachePath.Value = L"C:\\Policy\\Images\\";
    // Both paths are set, and this flag is what the test's name means by locked: with it the
    // policy's value wins over the local one.
    policy.Get().ImageCachePath.Mandatory = true;
    agent.GetSettingsManager().SetPolicy(policy);
  }));
  agent_->StartCriticalPart();
  ASSERT_NE(Database(), nullptr);
  EXPECT_EQ(Database()->folder(), L"C:\\Policy\\Images\\");
  EXPECT_TRUE(Exists(L"C:\\Policy\\Images\\images.db"));
  // Checks that the losing path was not opened as well, which the folder() comparison alone would
  // not show.
  EXPECT_FALSE(Exists(L"C:\\Local\\Images\\images.db"));
}

TEST_F(ImageTrackChangesTest, UnreadableSettingsAreLoggedAndTheDefaultFolderIsUsed) {
  // No settings manager: the section cannot be read.
  FeatureFactoryTable table = Table();
  // An empty factory leaves the slot without a feature. The rest of the critical part must still
  // start, so a failed read costs one log line and not the database.
  table[static_cast<std::size_t>(FeatureSlot::kSettingsManager)] = nullptr;
  agent_ = std::make_unique<SystemMonitorAgent>(std::move(table));
  agent_->StartCriticalPart();
  ASSERT_NE(Database(), nullptr);
  EXPECT_EQ(Database()->folder(), GetDataFolder() + L"Cache\\Images\\");
  EXPECT_EQ(capture_->sink().Count("200 Unable to load Application Settings"), 1u)
      << ::testing::PrintToString(capture_->sink().lines());
}

TEST_F(ImageTrackChangesTest, FolderThatCannotBeMadeEndsTheCriticalPart) {
  // A file stands where the folder's parent should be.
  std::ofstream(drive_c() / "Blocked") << "not a folder";
  agent_ = std::make_unique<SystemMonitorAgent>(Table([](SystemMonitorAgent& agent) {
    Settings::ApplicationSettings local;
    ASSERT_TRUE(agent.GetSettingsManager().GetSettings(local));
    local.ImageCachePath.Local = L"C:\\Blocked\\Images\\";
    ASSERT_TRUE(agent.GetSettingsManager().SetSettings(local));
  }));
  // The failure leaves StartCriticalPart as an exception; its type is not fixed here. The three
  // checks that follow show that it left no half-made database in the slot, that the next factory
  // did not run and that no success was logged.
  EXPECT_ANY_THROW(agent_->StartCriticalPart());
  EXPECT_EQ(agent_->GetImageTrackChangesDatabase(), nullptr);
  EXPECT_EQ(kill_chain_made_, 0);
  EXPECT_EQ(capture_->sink().Count("System monitor agent created the Image Track Changes Database"),
            0u);
}

TEST_F(ImageTrackChangesTest, PredefinedImageLookUpFindsTheFileByItsContentAndPath) {
  agent_ = std::make_unique<SystemMonitorAgent>(Table());
  agent_->StartCriticalPart();
  ASSERT_NE(Database(), nullptr);
  const std::string content = "MZ explorer image";
  std::filesystem::create_directories(drive_c() / "Windows");
  // The temporary stream closes at the end of the statement, so the bytes are on disk before the
  // look-up reads them.
  std::ofstream(drive_c() / "Windows" / "explorer.exe", std::ios::binary) << content;
  std::ofstream(drive_c() / "Windows" / "copy.exe", std::ios::binary) << content;
  // The hash is worked out here from the same bytes, apart from the look-up, so the two must agree
  // for the row to be found.
  auto hash = tool::crypt::get_hash_provider()->create_hash_provider(tool::crypt::hash_provider::sha256);
  hash->update(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
  const auto sha256 = hash->finish();

  const std::wstring path = L"C:\\Windows\\explorer.exe";
  system_audit::image_info record;
  record.set_file_path(path);
  // The key is made from the path and the content hash together. That is why copy.exe, with the
  // very same bytes, does not find the row of explorer.exe.
  record.set_image_hash(system_audit::caches::image_cache_key(path, sha256));
  record.set_sigflags(0x107);
  record.set_signer_organization(L"Microsoft Windows");
  ASSERT_TRUE(Database()->cache().update(record));

  ImageInfoView::Info info;
  // The row is found although the second argument matches nothing in it: path and content decide.
  ASSERT_TRUE(Database()->GetImageInfo(path, L"ignored", &info));
  EXPECT_EQ(info.signature_flags, 0x107u);
  EXPECT_EQ(info.signer, L"Microsoft Windows");
  // The same content elsewhere, and a missing file, are other images.
  EXPECT_FALSE(Database()->GetImageInfo(L"C:\\Windows\\copy.exe", L"", &info));
  EXPECT_FALSE(Database()->GetImageInfo(L"C:\\Windows\\missing.exe", L"", &info));
}

}  // namespace
}  // namespace VELTA::BL
