/*
 * Places recordings and entries in the service's folders and polls for the result. A recording is
 * put in place before the entry naming it, and the entry gets its final name only when fully
 * written, so a reader of the queue meets no half-made entry. The id returned is the entry's and
 * is what WaitForReplay and Queued take. Failures while queueing are thrown.
 */
#include "platform/wfp/capture/capture_test_control.h"

#include <atomic>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <unistd.h>

namespace platform::wfp::capture::test {

namespace {

// Ids sort in queueing order within a process and never meet another's.
std::string NextId() {
  static std::atomic<unsigned> counter{0};
  char id[64];
  // The padding keeps text order equal to number order; without it 10 would sort before 9. The
  // atomic counter gives threads different ids.
  std::snprintf(id, sizeof id, "%010u-%08u", static_cast<unsigned>(::getpid()), ++counter);
  return id;
}

void WriteRenamed(const std::filesystem::path& path, const std::string& text) {
  const std::filesystem::path written = path.string() + ".new";
  {
    std::ofstream out(written, std::ios::binary);
    out << text;
    if (!out.flush()) throw std::runtime_error("cannot write " + written.string());
  }
  // Set before the rename, so the file is owner-only from the moment it has its final name.
  std::filesystem::permissions(
      written, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::filesystem::rename(written, path);
}

}  // namespace

std::string QueueEntryText(const std::string& text) {
  if (!CreateCaptureRunDir()) throw std::runtime_error("cannot create the capture run folder");
  const std::string id = NextId();
  WriteRenamed(CaptureQueueDir() / (id + ".entry"), text);
  return id;
}

std::string QueueCapture(const std::filesystem::path& recording,
                         const std::vector<SideEntry>& side) {
  if (!CreateCaptureRunDir()) throw std::runtime_error("cannot create the capture run folder");
  QueueEntry entry;
  // This id is the recording's own; QueueEntryText draws another for the entry.
  entry.capture = "recording-" + NextId() + recording.extension().string();
  std::filesystem::copy_file(recording, CaptureRunDir() / entry.capture);
  entry.side = side;
  return QueueEntryText(FormatQueueEntry(entry));
}

std::string QueueRecording(const std::string& bytes, const std::vector<SideEntry>& side) {
  if (!CreateCaptureRunDir()) throw std::runtime_error("cannot create the capture run folder");
  QueueEntry entry;
  entry.capture = "recording-" + NextId() + ".pcap";
  WriteRenamed(CaptureRunDir() / entry.capture, bytes);
  entry.side = side;
  return QueueEntryText(FormatQueueEntry(entry));
}

std::optional<ReplayResult> WaitForReplay(const std::string& id,
                                          std::chrono::milliseconds timeout) {
  const std::filesystem::path done = CaptureQueueDir() / (id + ".done");
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // An empty result means that the time ran out or that the text did not parse. With a zero
  // timeout the file is not looked at.
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(done);
    if (in) {
      std::stringstream text;
      text << in.rdbuf();
      return ParseReplayResult(text.str());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return std::nullopt;
}

bool Queued(const std::string& id) {
  return std::filesystem::exists(CaptureQueueDir() / (id + ".entry"));
}

}  // namespace platform::wfp::capture::test
