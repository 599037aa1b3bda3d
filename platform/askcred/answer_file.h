// What the prompt answers, standing in for the user at the console:
// <root>/run/askcred/answer.json, written by test control and read by the
// prompt program at every call. It holds
//   {"user": "...", "password": "..."}
// (both empty: the user dismissed the prompt); without the file the user has
// not answered yet. The folder is root's and only passed through; the file
// belongs to the account the prompt runs as and is readable by it alone.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/askcred/credential_prompt.h"

namespace platform::askcred {

std::filesystem::path AnswerFolder();
std::filesystem::path AnswerFilePath();
// The largest answer file read.
inline constexpr std::size_t kMaxAnswerFileBytes = 64 * 1024;

enum class AnswerState {
  kAnswered,  // `answer` holds the user name and password (maybe empty)
  kNoAnswer,  // no file: the user has not answered
  kRefused,   // a file that is not to be trusted or cannot be read; `why` says why
};

// Reads the answer file as this process's account. A file is trusted only as
// a regular file of this account or root that no other account can read or
// write, in a folder of root or this account that others cannot write.
AnswerState ReadAnswerFile(CredentialAnswer* answer, std::string* why);

}  // namespace platform::askcred
