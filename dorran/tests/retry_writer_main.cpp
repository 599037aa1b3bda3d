// Test child: for each number n read from its input, forks a writer that adds
// retry-list entries for the runtime ids 0, 1, 2, ... and is killed with
// SIGKILL right after its n-th file write, as a crash or a power loss would
// stop the service in the middle of an entry. Answers each n with the line
// "status <wait status>" once the writer is gone.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "dorran/orsaserveragent.h"
#include "platform/fs/file.h"

namespace {

long g_writes_left = 0;

void CountWrite() {
  if (--g_writes_left == 0) ::raise(SIGKILL);
}

[[noreturn]] void Write(long kill_after, int entries) {
  g_writes_left = kill_after;
  platform::fs::file_testing::SetAfterWrite(&CountWrite);
  VELTA::OrsaGateAgent agent([](const VELTA::Events::TaskStateChanged&) { return false; });
  for (int i = 0; i < entries; ++i) {
    VELTA::Events::TaskStateChanged event;
    wchar_t rtid[40];
    std::swprintf(rtid, 40, L"00000000-0000-0000-0000-%012d", i);
    event.rtid = rtid;
    event.ptid = L"11111111-2222-3333-4444-555555555555";
    event.userName = L"user";
    event.taskName = L"scan";
    event.localTime = static_cast<std::uint64_t>(i);
    event.taskState = 9;
    event.taskCategory = 4;
    agent.AddToRetryList(event);
  }
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const int entries = std::atoi(argv[1]);
  std::string line;
  while (std::getline(std::cin, line)) {
    const long kill_after = std::strtol(line.c_str(), nullptr, 10);
    const pid_t writer = ::fork();
    if (writer < 0) return 3;
    if (writer == 0) Write(kill_after, entries);
    int status = 0;
    if (::waitpid(writer, &status, 0) != writer) return 4;
    std::cout << "status " << status << std::endl;
  }
  return 0;
}
