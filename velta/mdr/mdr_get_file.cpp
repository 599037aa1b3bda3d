// Sending a file to the cloud network and the get_file task.
#include <cpprest/json.h>

#include "component/ozu/exception.h"
#include "platform/base/error.h"
#include "platform/base/text.h"
#include "platform/fs/file.h"
#include "platform/fs/file_handle.h"
#include "tool/crypt/encryption.h"
#include "tool/system/error.h"
#include "tool/system/winapi.h"
#include "velta/mdr/mdr_agent.h"
#include "velta/mdr/mdr_log.h"
#include "velta/tasks/file_functions.h"

namespace VELTA::BL {

namespace task = Messages::MDR::task;

namespace {

constexpr std::size_t kDigestBlock = 1048575;

std::string LimitText(const std::optional<std::uint64_t>& limit) {
  return limit ? std::to_string(*limit) : std::string("<none>");
}

}  // namespace

MdrAgent::SentFile MdrAgent::SendFile(ozu::IServiceLocator* client, const std::string& task_id,
                                      const std::string& path,
                                      std::optional<std::uint64_t> size_limit,
                                      const std::string& verdict) {
  try {
    winapi::scoped_handle file(
        CreateFileOrThrow(platform::Utf8ToWide(path), platform::fs::GENERIC_READ,
                          platform::fs::FILE_SHARE_READ, platform::fs::OPEN_EXISTING, 0));
    const std::uint64_t size = GetFileSize(file.get());
    if (size_limit && *size_limit < size)
      throw MDR::file_too_large("file size limit exceeded", size);
    SentFile sent;
    sent.size = size;
    {
      tool::crypt::md5 digest;
      digest.Init();
      std::vector<std::uint8_t> buffer(kDigestBlock);
      for (;;) {
        DWORD read = 0;
        if (!platform::fs::ReadFile(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()),
                                    &read, nullptr))
          throw error::win32exception(::platform::GetLastError(), "velta\\mdr\\mdr_get_file",
                                      __LINE__, "cannot read data from the specified file");
        if (read == 0) break;
        digest.Update(buffer.data(), read);
      }
      digest.Final(sent.md5.data());
    }
    const std::uint64_t transferred = size > kSyncTransferLimit
                                          ? host_.SendFileP2PAsync(client, path, verdict, sent.md5)
                                          : host_.SendFileP2P(client, path, verdict);
    if (transferred != size) {
      MDR_LOG(300) << "Task: id = " << task_id << ", actual file size = " << size
                   << ", bytes sent = " << transferred;
    }
    return sent;
  } catch (const error::win32exception& e) {
    switch (e.code()) {
      case 2:
      case 3:
        throw MDR::not_found("file not found");
      case 5:
        throw MDR::access_denied("access denied");
      case 32:
        throw MDR::sharing_violation("sharing violation");
      default:
        throw;
    }
  } catch (const ozu::ResultCodeException& e) {
    switch (e.GetResultCode()) {
      case 0x80000045:
        throw MDR::access_denied("ozu::access denied");
      case 0x8000004C:
      case 0x80010102:
      case 0x80010103:
        throw MDR::not_found("ozu::file not found");
      case 0x80000221:
        throw MDR::timeout("ozu::timeout");
      case 0x80010104:
        throw MDR::sharing_violation("ozu::sharing violation");
      default:
        throw;
    }
  }
}

void MdrAgent::RunGetFile(ozu::IServiceLocator* client, const Task& t) {
  const auto& parameters = t.element->at("task_parameters");
  const std::string verdict = parameters.at("p2p_verdict").as_string();
  const std::string path = parameters.at("file_path").as_string();
  std::optional<std::uint64_t> limit;
  if (parameters.has_field("file_size_limit")) {
    const std::uint64_t value = MdrUnsigned(parameters.at("file_size_limit"), UINT64_MAX);
    if (value != 0) limit = value;
  }
  MDR_LOG(500) << "Run task: id = " << t.id << ", TTL = " << t.ttl << " seconds, path = " << path
               << ", size limit = " << LimitText(limit);
  const SentFile sent = SendFile(client, t.id, path, limit, verdict);
  store_.MarkProcessed(t.id);
  MDR_LOG(400) << "Task completed: id = " << t.id << ", size = " << sent.size << " bytes.";
  Publish(std::make_shared<task::get_file::completed>(t.id, std::nullopt, sent.size, sent.md5));
}

}  // namespace VELTA::BL
