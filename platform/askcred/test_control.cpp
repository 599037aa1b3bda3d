/*
 * Plays the user at the prompt by writing or removing the answer file that the prompt's server
 * polls. SetAnswer picks the owning account, builds the JSON text and writes it to a temporary
 * file, which it then renames into place, so a polling reader meets the old answer or the whole
 * new one. ClearAnswer removes the file.
 */
#include "platform/askcred/test_control.h"

#include <fcntl.h>
#include <jansson.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

#include "platform/askcred/answer_file.h"
#include "platform/base/file_mode.h"
#include "platform/base/host_state.h"
#include "platform/base/text.h"
#include "platform/security/wts.h"

namespace platform::askcred::test {
namespace {

// Reports errno as it stands, so it must be called before anything else can change it.
[[noreturn]] void Fail(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// The answer file's document: {"user": ..., "password": ...}.
std::string AnswerDocument(std::u16string_view user, std::u16string_view password) {
  const std::string user_text = WideToUtf8(FromUtf16(user));
  const std::string password_text = WideToUtf8(FromUtf16(password));
  // The lengths are passed along so that a zero character inside a text does not cut it short.
  json_t* document = json_pack("{s:s%, s:s%}", "user", user_text.data(), user_text.size(),
                               "password", password_text.data(), password_text.size());
  if (document == nullptr) throw std::invalid_argument("answer cannot be written as JSON");
  char* dumped = json_dumps(document, 0);
  json_decref(document);
  if (dumped == nullptr) throw std::bad_alloc();
  std::string text = std::string(dumped) + "\n";
  std::free(dumped);
  return text;
}

std::uint32_t ConsoleUser() {
  for (const auto& session : security::testing::WtsSessions()) {
    if (session.state == security::WTSActive && session.uid) return *session.uid;
  }
  return ::geteuid();
}

}  // namespace

void SetAnswer(std::u16string_view user, std::u16string_view password,
               std::optional<std::uint32_t> reader) {
  const std::uint32_t owner = reader ? *reader : ConsoleUser();
  // Root's folder, passed through by the prompt's account to reach its file.
  if (!CreateStateFolder(AnswerFolder(), kPassThroughFolderMode)) Fail("answer folder");
  const std::string text = AnswerDocument(user, password);
  // The file gets its owner before it takes the answer's place, so the prompt
  // never meets an answer it may not read.
  std::filesystem::path temporary = AnswerFilePath();
  temporary += "." + std::to_string(::getpid()) + ".tmp";
  ::unlink(temporary.c_str());
  // O_EXCL insists on a new file, which is why a leftover of the same name is removed first.
  const int fd = OpenWithMode(temporary, O_WRONLY | O_CREAT | O_EXCL, kOwnerOnlyFileMode);
  if (fd < 0) Fail("answer file");
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                       (owner == ::geteuid() || ::fchown(fd, owner, static_cast<gid_t>(-1)) == 0);
  // Kept now because close may overwrite errno; it matters only when the write or the change of
  // owner failed.
  const int error = errno;
  ::close(fd);
  if (!written || ::rename(temporary.c_str(), AnswerFilePath().c_str()) != 0) {
    const int failure = written ? errno : error;
    ::unlink(temporary.c_str());
    // The unlink may have changed errno, which Fail is about to read.
    errno = failure;
    Fail("answer file");
  }
}

void ClearAnswer() {
  ::unlink(AnswerFilePath().c_str());
}

}  // namespace platform::askcred::test
