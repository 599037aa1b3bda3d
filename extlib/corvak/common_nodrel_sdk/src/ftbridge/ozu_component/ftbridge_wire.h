// The bridge service's SOAP exchanges on one kept loopback connection: plain
// envelopes with no HTTP framing, answers read with or without an HTTP head.
// The gSOAP runtime stays behind this interface.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace QVFT::wire {

struct CreateReceiverAnswer {
  std::wstring receiverId;
  std::int64_t res = 0;
  std::int64_t nVersion = 0;
};

struct ConnectAnswer {
  std::int64_t res = 0;
  std::wstring remoteLocation;
};

struct FileInfo {
  std::wstring fileName;
  bool isDir = false;
  bool readPermission = false;
  std::uint64_t createTime = 0;
  std::uint64_t fullFileSize = 0;
};

struct FileInfoAnswer {
  FileInfo info;
  std::int64_t res = 0;
};

struct ChunkAnswer {
  std::wstring fileName;
  std::wstring fileId;
  std::uint64_t CRC = 0;
  std::uint64_t startPosInFile = 0;
  std::uint64_t fullFileSize = 0;
  std::vector<std::uint8_t> buff;  // empty when the answer has none
  std::int64_t res = 0;
};

// Limits on what an answer may hold.
inline constexpr std::size_t kMaxMessageSize = 16u << 20;
inline constexpr unsigned kMaxNesting = 32;

class Channel {
 public:
  Channel();
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Connect (seconds), receive and send time-outs.
  void SetTimeouts(int connect, int receive, int send);
  // The TCP connection to 127.0.0.1:port, nothing sent yet.
  bool Open(std::uint16_t port);
  void Close();
  bool IsOpen() const;

  // One exchange each, with the header's message id. False when the
  // exchange failed (transport, XML, a fault or another answer element);
  // the connection is closed then and Error() says why.
  bool CreateReceiver(int message_id, bool use_updater_folder, CreateReceiverAnswer& answer);
  bool Connect(int message_id, const std::wstring& receiver, bool to_master, bool only_ua,
               ConnectAnswer& answer);
  bool ConnectAsync(int message_id, const std::wstring& receiver, bool to_master, bool only_ua,
                    bool repeat, int timeout_ms, ConnectAnswer& answer);
  bool GetFileInfo(int message_id, const std::wstring& receiver, const std::wstring& file,
                   int busy_attempt, FileInfoAnswer& answer);
  bool GetNextFileChunk(int message_id, const std::wstring& receiver, const std::wstring& file,
                        std::uint64_t start, std::uint64_t needed, int busy_attempt,
                        ChunkAnswer& answer);
  bool ReleaseReceiver(int message_id, const std::wstring& receiver, std::int64_t& res);

  const std::string& Error() const { return error_; }

 private:
  struct Soap;
  bool Finish(int code);
  // One exchange: the header, the request `send` writes and the answer
  // element `tag` read into `answer`.
  template <class Answer, class Send, class Read>
  bool Exchange(int message_id, Answer& answer, const char* tag, Send send, Read read);
  std::unique_ptr<Soap> soap_;
  std::uint16_t port_ = 0;
  std::string error_;
};

}  // namespace QVFT::wire
