// The core of the file-transfer bridge client: one session with the bridge
// service of the management server's network agent on 127.0.0.1 (receiver,
// connection to the server side, busy retries), over the wire channel.
// Results are the core codes: 0 success, 1 no session, 3 no memory or a
// refused argument, 4 no connection, 5 connect exchange failed, 6 file
// exchange failed, 7 stopped or busy, 8 time-out, others the service's res.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace QVFT {

namespace wire {
class Channel;
}

struct FileInfo {
  bool isDirectory = false;
  bool readPermission = false;
  std::uint64_t createTime = 0;  // seconds since 1970-01-01 UTC
  std::uint32_t fullFileSize = 0;
};

class FileTransferBridge {
 public:
  virtual ~FileTransferBridge() = default;
  virtual int ConnectWithTimeout(int timeout_seconds) = 0;
  virtual int Connect() = 0;
  virtual int ConnectToMasterServerWithTimeout(int timeout_seconds) = 0;
  virtual int ConnectToMasterServer() = 0;
  virtual int GetFileInfo(const std::wstring& file, FileInfo& info) = 0;
  virtual int GetNextFileChunk(const std::wstring& file, int start, void* buffer, int needed,
                               std::uint32_t& received) = 0;
  virtual int Disconnect() = 0;
  virtual void Stop() = 0;
};

class FileTransferBridge2 : public FileTransferBridge {
 public:
  virtual int ConnectUsingOnlyUA() = 0;
  // Copies the remote location with its terminator when `buffer` holds at
  // least its length plus 1; returns that length plus 1.
  virtual std::size_t GetRemoteLocation(wchar_t* buffer, std::size_t capacity) = 0;
};

class FileTransferBridge3 : public FileTransferBridge2 {
 public:
  virtual int GetNextFileChunkAttempt(int attempt, const std::wstring& file, int start,
                                      void* buffer, int needed, std::uint32_t& received) = 0;
};

// The bridge service listens on the base port minus one; tests move the base
// so that they never share the service's port 30523.
inline constexpr std::uint16_t kBridgeBasePort = 30524;
void SetBridgeBasePortForTesting(std::uint16_t base);
std::uint16_t BridgeBasePort();

// Whether the listener of 127.0.0.1:port belongs to root or to this
// process's account (the only listeners the client talks to).
bool IsTrustedBridgeListener(std::uint16_t port);

class FileTransferBridgeImpl final : public FileTransferBridge3 {
 public:
  FileTransferBridgeImpl();
  ~FileTransferBridgeImpl() override;

  int ConnectWithTimeout(int timeout_seconds) override;
  int Connect() override;
  int ConnectToMasterServerWithTimeout(int timeout_seconds) override;
  int ConnectToMasterServer() override;
  int GetFileInfo(const std::wstring& file, FileInfo& info) override;
  int GetNextFileChunk(const std::wstring& file, int start, void* buffer, int needed,
                       std::uint32_t& received) override;
  int Disconnect() override;
  void Stop() override;
  int ConnectUsingOnlyUA() override;
  std::size_t GetRemoteLocation(wchar_t* buffer, std::size_t capacity) override;
  int GetNextFileChunkAttempt(int attempt, const std::wstring& file, int start, void* buffer,
                              int needed, std::uint32_t& received) override;

 private:
  int OpenSession(int timeout_seconds, bool to_master, bool only_ua, int port_offset);
  int OpenSessionSteps(int timeout_seconds, bool to_master, bool only_ua, int port_offset);
  void ResetConnection();
  bool NewContext();
  template <class Attempt>
  int BusyRetry(Attempt attempt);

  std::unique_ptr<wire::Channel> context_;
  std::wstring receiver_id_;
  std::wstring remote_location_;
  std::atomic<bool> stop_{false};
  std::int64_t service_version_ = 0;
  int next_message_id_ = 0;
};

}  // namespace QVFT
