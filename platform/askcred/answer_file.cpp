#include "platform/askcred/answer_file.h"

#include <fcntl.h>
#include <jansson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/base/host_root.h"
#include "platform/base/text.h"

namespace platform::askcred {
namespace {

bool TrustedOwner(uid_t owner) {
  return owner == ::geteuid() || owner == 0;
}

// A UTF-8 member of the answer as UTF-16; false when absent or not text.
bool Member(json_t* document, const char* name, std::u16string* text) {
  json_t* value = json_object_get(document, name);
  if (!json_is_string(value)) return false;
  std::optional<std::wstring> wide =
      TryUtf8ToWide(std::string_view(json_string_value(value), json_string_length(value)));
  if (!wide) return false;
  *text = ToUtf16(*wide);
  volatile wchar_t* copy = wide->data();
  for (std::size_t i = 0; i < wide->size(); ++i) copy[i] = L'\0';
  return text->size() <= kMaxCredentialUnits;
}

}  // namespace

std::filesystem::path AnswerFolder() {
  return HostRunDir() / "askcred";
}

std::filesystem::path AnswerFilePath() {
  return AnswerFolder() / "answer.json";
}

AnswerState ReadAnswerFile(CredentialAnswer* answer, std::string* why) {
  const std::filesystem::path path = AnswerFilePath();
  struct stat folder {};
  if (::stat(AnswerFolder().c_str(), &folder) != 0) {
    if (errno == ENOENT) return AnswerState::kNoAnswer;
    *why = std::string("answer folder: ") + std::strerror(errno);
    return AnswerState::kRefused;
  }
  if (!TrustedOwner(folder.st_uid) || (folder.st_mode & (S_IWGRP | S_IWOTH))) {
    *why = "answer folder is open to other accounts";
    return AnswerState::kRefused;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return AnswerState::kNoAnswer;
    *why = std::string("answer file: ") + std::strerror(errno);
    return AnswerState::kRefused;
  }
  struct stat st {};
  std::vector<std::uint8_t> bytes;
  const char* refusal = nullptr;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    refusal = "answer file is not a regular file";
  } else if (!TrustedOwner(st.st_uid) || (st.st_mode & 077)) {
    refusal = "answer file is open to other accounts";
  } else if (static_cast<std::size_t>(st.st_size) > kMaxAnswerFileBytes) {
    refusal = "answer file is too large";
  } else {
    bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    // The file is replaced whole, never written in place: a short read is a fault.
    if (done != bytes.size()) refusal = "answer file could not be read";
  }
  ::close(fd);
  if (refusal != nullptr) {
    WipeBytes(&bytes);
    *why = refusal;
    return AnswerState::kRefused;
  }
  json_error_t error;
  json_t* document =
      json_loadb(reinterpret_cast<const char*>(bytes.data()), bytes.size(), 0, &error);
  WipeBytes(&bytes);
  CredentialAnswer read;
  const bool ok = document != nullptr && json_is_object(document) &&
                  Member(document, "user", &read.user) &&
                  Member(document, "password", &read.password);
  json_decref(document);
  if (!ok) {
    WipeText(&read.password);
    *why = "answer file does not hold a user and a password";
    return AnswerState::kRefused;
  }
  WipeText(&answer->password);
  *answer = std::move(read);
  return AnswerState::kAnswered;
}

}  // namespace platform::askcred
