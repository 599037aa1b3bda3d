#include "platform/askcred/answer_file.h"

#include <jansson.h>

#include <cerrno>
#include <cstring>

#include "platform/base/host_root.h"
#include "platform/base/host_state.h"
#include "platform/base/text.h"

namespace platform::askcred {
namespace {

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
  std::string bytes;
  // The answer holds a password: no other account may read it, let alone write it.
  if (!ReadStateFile(AnswerFilePath(), kMaxAnswerFileBytes, &bytes, 077)) {
    switch (errno) {
      case ENOENT:
        return AnswerState::kNoAnswer;
      case EPERM:
        *why = "answer file is open to other accounts";
        break;
      case EINVAL:
        *why = "answer file is not a regular file";
        break;
      case EFBIG:
        *why = "answer file is too large";
        break;
      default:
        *why = std::string("answer file: ") + std::strerror(errno);
        break;
    }
    return AnswerState::kRefused;
  }
  json_error_t error;
  json_t* document = json_loadb(bytes.data(), bytes.size(), 0, &error);
  volatile char* text = bytes.data();
  for (std::size_t i = 0; i < bytes.size(); ++i) text[i] = 0;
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
