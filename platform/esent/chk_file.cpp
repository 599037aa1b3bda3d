#include "platform/esent/chk_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/host_state.h"
#include "platform/esent/engine.h"

namespace platform::esent {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

JET_ERR ParseChkText(const std::string& text, std::vector<ChkEntry>* entries) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    if (line.size() < 34 || line[32] != ' ') continue;
    std::string signature;
    bool valid = true;
    for (std::size_t i = 0; i < 32 && valid; i += 2) {
      int high = HexDigit(line[i]), low = HexDigit(line[i + 1]);
      valid = high >= 0 && low >= 0;
      signature.push_back(static_cast<char>(high * 16 + low));
    }
    if (valid) entries->push_back({std::string(line.substr(33)), signature});
  }
  return JET_errSuccess;
}

// Writes the entries to a new file beside `file` and renames it into place,
// so a reader sees the old or the new list, never a part of one.
JET_ERR WriteChkFile(const std::filesystem::path& file, const std::vector<ChkEntry>& entries) {
  std::string text;
  for (const auto& entry : entries) {
    text += HexBytes(entry.signature) + ' ' + entry.path.string() + '\n';
  }
  // The temporary name "edb.chk.<pid>.<thread>.tmp" still fits the recovery's
  // "edb*.*", so a leftover goes with it.
  if (!ReplaceStateFile(file, text, kOwnerOnlyFileMode, /*durable=*/true))
    return JetFromErrno(errno);
  return JET_errSuccess;
}

}  // namespace

JET_ERR ReadChkFile(const std::filesystem::path& file, std::vector<ChkEntry>* entries) {
  entries->clear();
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? JET_errSuccess : JetFromErrno(errno);
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      JET_ERR err = JetFromErrno(errno);
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ParseChkText(text, entries);
}

JET_ERR EditChkFile(const std::filesystem::path& file,
                    const std::function<bool(std::vector<ChkEntry>&)>& edit) {
  // Every instance of every process that names this file edits it in turn;
  // the lock lives under the run folder, out of the recovery's reach.
  int lock = OpenLockFile(file.string(), ".chk.lck");
  if (lock < 0) return JetFromErrno(errno);
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  int rc = 0;
  while ((rc = ::fcntl(lock, F_OFD_SETLKW, &fl)) != 0 && errno == EINTR) {
  }
  JET_ERR err = rc == 0 ? JET_errSuccess : JetFromErrno(errno);
  std::vector<ChkEntry> entries;
  if (err == JET_errSuccess) err = ReadChkFile(file, &entries);
  if (err == JET_errSuccess && edit(entries)) err = WriteChkFile(file, entries);
  ::close(lock);  // releases the lock
  return err;
}

JET_ERR UpdateChkFile(const std::filesystem::path& file, const std::filesystem::path& path,
                      const std::string& signature) {
  return EditChkFile(file, [&](std::vector<ChkEntry>& entries) {
    for (auto& entry : entries) {
      if (entry.path == path) {
        entry.signature = signature;
        return true;
      }
    }
    entries.push_back({path, signature});
    return true;
  });
}

}  // namespace platform::esent
