#include "component/ozu/exception.h"
#include "platform/base/text.h"
#include "qel/qel_env/environment_objects.h"
#include "tool/system/wow64.h"

namespace qel_env {

namespace {

constexpr char kP2PSource[] = "qel\\qel_env\\p2p";

[[noreturn]] void ThrowP2P(int line, result_t code, const wchar_t* text) {
  ozu::throw_system_exception(kP2PSource, line, code, text);
}

template <class I>
objptr<I> GetSender(ozu::IServiceLocator* locator, int line, const wchar_t* text) {
  objptr<I> sender;
  const result_t code =
      locator == nullptr
          ? ozu::result::kInvalidArgument
          : locator->GetService(I::kIid, 0, reinterpret_cast<void**>(sender.Receive()));
  if (ozu::Failed(code) || !sender) ThrowP2P(line, code, text);
  return sender;
}

// Opens the file for reading, shared for reading, with file-system
// redirection off while it opens.
objptr<ozu::detail::FileIO> OpenForSending(const std::string& utf8_path, int line) {
  auto io = objptr<ozu::detail::FileIO>::Attach(new ozu::detail::FileIO);
  result_t code = ozu::result::kOk;
  {
    winapi::wow64_fs_redirection_guard redirection;
    code = io->Open(platform::Utf8ToWide(utf8_path), ozu::io::kRead | ozu::io::kShareRead,
                    ozu::io::kOpenExisting, 0);
  }
  if (ozu::Failed(code)) ThrowP2P(line, code, L"cannot create file IO");
  return io;
}

std::uint64_t SizeOf(ozu::IIO* stream, int line) {
  std::uint64_t size = 0;
  if (const result_t code = stream->GetSize(&size); ozu::Failed(code)) {
    ThrowP2P(line, code, L"cannot get file size");
  }
  return size;
}

}  // namespace

std::uint64_t SendFileToP2P(ozu::IServiceLocator* locator, const std::string& utf8_path,
                            const std::string& upload_name) {
  auto sender = GetSender<qel::IP2PSender>(locator, 32, L"cannot get qel::IP2PSender interface");
  auto io = OpenForSending(utf8_path, 36);
  if (const result_t code = sender->Send(io.get(), upload_name.c_str(), 3); ozu::Failed(code)) {
    ThrowP2P(38, code, L"failed to send file to QEL P2P");
  }
  return SizeOf(io.get(), 59);
}

std::uint64_t SendFileToP2PAsync(ozu::IServiceLocator* locator, const std::string& utf8_path,
                                 const std::string& upload_name, const std::uint8_t (&digest)[16]) {
  auto sender =
      GetSender<qel::IP2PSenderAsync>(locator, 45, L"cannot get qel::IP2PSenderAsync interface");
  auto io = OpenForSending(utf8_path, 49);
  if (const result_t code = sender->Send(1, 1, &digest, io.get(), upload_name.c_str(), 0, 0);
      ozu::Failed(code)) {
    ThrowP2P(51, code, L"failed to [async] send file to QEL P2P");
  }
  return SizeOf(io.get(), 68);
}

}  // namespace qel_env
