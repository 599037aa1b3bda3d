// The messages of image loads, code injections and listen ports: the load's
// own time stamp and its process filled in later while others read it, the
// function-type texts of the API monitor, and the local end point of a listen
// port from the socket address bytes a network event carries.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "velta/messages/file_messages.h"
#include "velta/messages/network_messages.h"
#include "velta/messages/ummon_messages.h"

namespace VELTA::Messages {
namespace {

std::shared_ptr<system_audit::runtime_process_info> SensorProcess(std::uint32_t pid,
                                                                  const std::wstring& path) {
  return std::make_shared<system_audit::runtime_process_info>(
      pid, pid * 16ull, path, L"S-1-5-18", std::vector<std::uint8_t>(16, 1),
      std::vector<std::uint8_t>(32, 2), L"app", 0, 0, std::vector<std::uint8_t>{}, 0, 1, 0, 2, 0, 4,
      64, L"C:\\parent.exe", L"parent", std::vector<std::uint8_t>{}, 0, 0, L"", L"",
      std::vector<std::uint8_t>{}, L"");
}

system_audit::image_info Module(const std::wstring& path) {
  return system_audit::image_info(path, std::vector<std::uint8_t>(32, 7), 4096);
}

struct LoadVisitor : telemetry::events::EventVisitor<LoadedImage> {
  void Visit(const LoadedImage& e) override { seen = &e; }
  const LoadedImage* seen = nullptr;
};

TEST(LoadedImageTest, CarriesTheLoadTimeAndEmptyExtrasUnlessGiven) {
  LoadedImage::ProcessPtr process = SensorProcess(4, L"C:\\app.exe");
  auto plain = MakeLoadedImage(1234, process, Module(L"C:\\Windows\\System32\\a.dll"));
  EXPECT_FALSE(process);  // taken over
  EXPECT_EQ(plain->TimeStamp(), 1234u);
  EXPECT_TRUE(plain->extras().empty());
  EXPECT_EQ(plain->process()->pid(), 4u);
  EXPECT_EQ(plain->TypeName(), "VELTA::Messages::LoadedImage");
  LoadVisitor visitor;
  EXPECT_TRUE(plain->Accept(visitor));
  EXPECT_EQ(visitor.seen, plain.get());

  LoadedImageExtras extras;
  extras.hijacking_path = L"C:\\APP\\A.DLL";
  LoadedImage::ProcessPtr none;
  auto pending = MakeLoadedImage(99, none, Module(L"C:\\app\\a.dll"), extras);
  EXPECT_FALSE(pending->process());
  EXPECT_FALSE(pending->extras().empty());
  pending->SetProcess(SensorProcess(8, L"C:\\late.exe"));
  EXPECT_EQ(pending->process()->image_path(), L"C:\\late.exe");
  EXPECT_EQ(pending->TimeStamp(), 99u);
}

// Readers keep the record they were handed while SetProcess replaces it: a
// raw pointer read under the lock would point at freed memory here, which the
// dev build's AddressSanitizer reports.
TEST(LoadedImageTest, ReadersOfProcessAndImageRaceSetProcessSafely) {
  LoadedImage::ProcessPtr first = SensorProcess(1, L"C:\\p1.exe");
  auto message = MakeLoadedImage(5, first, Module(L"C:\\m.dll"));
  constexpr int kReplacements = 20000;
  std::atomic<bool> done{false};
  std::atomic<int> bad_reads{0};
  std::atomic<long> reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      // At least some reads even when the writer finishes first.
      for (int n = 0; n < 1000 || !done.load(); ++n) {
        const auto process = message->process();
        const std::wstring path = process ? process->image_path() : L"";
        if (path.size() < 7 || path.compare(0, 4, L"C:\\p") != 0) ++bad_reads;
        if (message->image().file_path() != L"C:\\m.dll") ++bad_reads;
        ++reads;
      }
    });
  }
  for (int i = 0; i < kReplacements; ++i)
    message->SetProcess(
        SensorProcess(static_cast<std::uint32_t>(i + 2), L"C:\\p" + std::to_wstring(i) + L".exe"));
  done = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(bad_reads.load(), 0);
  EXPECT_GE(reads.load(), 3000);
  EXPECT_EQ(message->process()->pid(), static_cast<std::uint32_t>(kReplacements + 1));
}

TEST(CodeInjectionTest, FunctionTypeTextsAndTheMessagesRecords) {
  const std::pair<std::int32_t, const char*> kTexts[] = {
      {0, "Undefined"},
      {1, "ConsoleReadInput"},
      {2, "AllocateMemory"},
      {3, "WriteVirtualMemory"},
      {4, "WindowsHook"},
      {5, "QueueApcThread"},
      {6, "ThreadContext"},
      {7, "MapViewOfSection"},
      {8, "RemoteThread"},
      {9, "ProtectMemory"},
      {10, "CreatingProcess"},
      {11, "DotModuleLoaded"},
      {12, "Invalid User mode API function Type"},
      {-1, "Invalid User mode API function Type"},
  };
  for (const auto& [type, text] : kTexts) EXPECT_STREQ(UserModeApiFunctionTypeName(type), text);

  CodeInjectionInfo info;
  info.functionType = kUmRemoteThread;
  info.callingStackFrames = L"a|b|c";
  info.sectionAddress = 0x7FF000000000ull;
  CodeInjection message(SensorProcess(10, L"C:\\evil.exe"), SensorProcess(11, L"C:\\victim.exe"),
                        info);
  info.functionType = kUmAllocateMemory;  // the message holds its own copy
  EXPECT_EQ(message.info().functionType, kUmRemoteThread);
  EXPECT_EQ(message.info().sectionAddress, 0x7FF000000000ull);
  EXPECT_EQ(message.callingProcess()->pid(), 10u);
  EXPECT_EQ(message.targetProcess()->pid(), 11u);
  EXPECT_EQ(message.TypeName(), "VELTA::Messages::CodeInjection");
}

// SOCKADDR bytes written by hand: family (little-endian), port (network
// order), then the address.
std::vector<std::uint8_t> Inet4(std::uint16_t port, std::array<std::uint8_t, 4> address) {
  std::vector<std::uint8_t> bytes(16, 0);
  bytes[0] = 2;
  bytes[2] = static_cast<std::uint8_t>(port >> 8);
  bytes[3] = static_cast<std::uint8_t>(port);
  std::copy(address.begin(), address.end(), bytes.begin() + 4);
  return bytes;
}

std::vector<std::uint8_t> Inet6(std::uint16_t port, std::array<std::uint8_t, 16> address) {
  std::vector<std::uint8_t> bytes(28, 0);
  bytes[0] = 23;
  bytes[2] = static_cast<std::uint8_t>(port >> 8);
  bytes[3] = static_cast<std::uint8_t>(port);
  bytes[4] = 0xAA;  // flow information, not part of the address
  std::copy(address.begin(), address.end(), bytes.begin() + 8);
  bytes[24] = 3;  // scope
  return bytes;
}

TEST(ListenPortTest, LocalEndPointsFromSocketAddresses) {
  const ListenPortInfo fresh;
  EXPECT_EQ(fresh.localPort, -1);
  EXPECT_FALSE(fresh.isIPv6);

  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    bool ipv6;
    const wchar_t* address;
    std::int32_t port;
    const wchar_t* end_point;
  };
  std::array<std::uint8_t, 16> loopback6{};
  loopback6[15] = 1;
  auto short6 = Inet6(80, loopback6);
  short6.resize(24);
  auto unix_family = Inet4(80, {1, 2, 3, 4});
  unix_family[0] = 1;
  const Case cases[] = {
      {"unspecified IPv6, 445", Inet6(445, {}), true, L"::", 445, L"[::]:445"},
      {"IPv6 loopback", Inet6(65535, loopback6), true, L"::1", 65535, L"[::1]:65535"},
      {"IPv4", Inet4(3389, {10, 0, 2, 15}), false, L"10.0.2.15", 3389, L"10.0.2.15:3389"},
      {"IPv4 port 0", Inet4(0, {0, 0, 0, 0}), false, L"0.0.0.0", 0, L"0.0.0.0:0"},
      {"IPv6 cut short", short6, false, kInvalidIpAddress, -1, L"invalid ip address:-1"},
      {"another family", unix_family, false, kInvalidIpAddress, -1, L"invalid ip address:-1"},
      {"no bytes", {}, false, kInvalidIpAddress, -1, L"invalid ip address:-1"},
  };
  for (const Case& c : cases) {
    ListenPortInfo info;
    info.interfaceGuid = L"{00000000-0000-0000-0000-000000000001}";
    SetLocalEndPoint(info, c.bytes.data(), c.bytes.size());
    EXPECT_EQ(info.isIPv6, c.ipv6) << c.what;
    EXPECT_EQ(info.localAddress, c.address) << c.what;
    EXPECT_EQ(info.localPort, c.port) << c.what;
    EXPECT_EQ(LocalEndPoint(info), c.end_point) << c.what;
    ListenPort message(SensorProcess(4, L"C:\\Windows\\System32\\svchost.exe"), info);
    EXPECT_EQ(message.info().localAddress, c.address) << c.what;
    EXPECT_EQ(message.info().interfaceGuid, L"{00000000-0000-0000-0000-000000000001}");
    EXPECT_EQ(message.process()->pid(), 4u);
  }
}

}  // namespace
}  // namespace VELTA::Messages
