// The kill chain's road through the real programs of build/<preset>/bin, on
// a booted root whose main service runs and sends its telemetry to a fake
// central server: the network and file change notifications switched on by
// the console utility, a parent and a child started by hostctl, the child
// writing a file and opening a connection, then the endpoint-protection
// product's detection of the child (written by velta-feeder, as the
// companion product writes it). The service's builder leaves
// "<threat id>.zip" in the detects folder. Each step answers what went
// wrong, or the empty text.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/base/testing/child_process.h"

namespace VELTA::BL::testing {

// The fake central server of peers/central_server on a loopback port with a
// certificate made for it, every event it accepts one line of its events
// file; it ends with the object.
class CentralReceiver {
 public:
  // The server's files (certificate, key, events) go to `folder`.
  CentralReceiver(const std::filesystem::path& source_root, const std::filesystem::path& folder);
  // 0 when the server did not start.
  int port() const { return port_; }
  const std::filesystem::path& certificate() const { return certificate_; }
  const std::filesystem::path& events() const { return events_; }

 private:
  std::filesystem::path certificate_;
  std::filesystem::path events_;
  std::unique_ptr<platform::testing::ChildProcess> server_;
  int port_ = 0;
};

// A notification restarts on every change of its settings section, and a
// restart loses what happens meanwhile. The producer's start changes every
// section at once: a notification is settled once it has started as often as
// its section was changed (its first start handles the section's change at
// start-up). Each entry names the section and the name the notification logs
// its start under.
struct NotificationName {
  const char* section;
  const char* logged;
};
bool NotificationsSettled(const std::string& log, std::span<const NotificationName> notifications);

class KillChainRoad {
 public:
  // The detection's threat id, and so the archive's name.
  static constexpr char kThreatId[] = "44332211-6655-8877-99aa-bbccddeeff01";

  // `bin`: the programs' folder; `drive_c`: the root's drive C:; `work`: a
  // folder for the road's own files; `received`: the central server's events
  // file; `log`: the service's output so far; `ended`: whether the service
  // has gone (every wait ends early then).
  KillChainRoad(std::filesystem::path bin, std::filesystem::path drive_c,
                std::filesystem::path work, std::filesystem::path received,
                std::function<std::string()> log, std::function<bool()> ended);

  // The central-server producer enabled by the console utility for this
  // receiver, its certificate pinned, batches every 2 s (as scripts/run
  // does it).
  std::string EnableProducer(const CentralReceiver& receiver) const;
  // Waits until the producer runs, so that the broker proxy takes events and
  // the threats notification follows the companion product's provider.
  std::string WaitForProducer() const;
  // `agent --event network|filechange --action enable`, then waits until the
  // process, network and file change notifications run with every change of
  // their sections handled.
  std::string EnableNotifications() const;
  // The parent, the child, its file and its connection; returns once the
  // central server has the write and the connection: the broker proxy hands
  // each event to the kill-chain engine before the broker, so the engine
  // has them queued ahead of a detection that follows.
  std::string StartTree();
  // The companion product's detection result of the child.
  std::string DetectChild() const;
  // Waits until the archive is in the detects folder.
  std::string WaitForArchive() const;

  std::filesystem::path archive() const;
  // Python's reading of the archive (zipfile and json, not our reader).
  std::string ReadArchive() const;
  // The lines of the reading that the chain of the child must hold and does
  // not: the child, its parent, the file and the connection as nodes, the
  // edges between them and the detection, the threat id in the metadata.
  std::vector<std::string> MissingFromChain(const std::string& reading) const;

  const std::string& child_pid() const { return child_pid_; }
  // The sensor's id of the child, in upper-case hex.
  const std::string& child_upid() const { return child_upid_; }

 private:
  std::string Run(const std::string& command) const;
  bool Logged(const std::string& text) const;

  std::filesystem::path bin_;
  std::filesystem::path drive_c_;
  std::filesystem::path work_;
  std::filesystem::path received_;
  std::function<std::string()> log_;
  std::function<bool()> ended_;
  std::string child_pid_;
  std::string child_upid_;
};

}  // namespace VELTA::BL::testing
