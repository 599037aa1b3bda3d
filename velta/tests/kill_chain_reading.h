// What the kill-chain tests read of the service's work: the ids of product
// event 65 that a session of the test's own receives, and Python's reading of
// an archive (zipfile and json, not our reader).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "tool/etw/tracer.h"

namespace VELTA::BL::testing {

class KillChainEvents : public etw::consumer {
 public:
  void OnEvent(const EVENT_RECORD& record) override {
    if (record.EventHeader.EventDescriptor.Id != 65) return;
    const auto* data = static_cast<const char*>(record.UserData);
    std::string id(data, record.UserDataLength);
    if (!id.empty() && id.back() == '\0') id.pop_back();
    std::lock_guard lock(mutex_);
    ids_.push_back(id);
  }
  std::vector<std::string> ids() {
    std::lock_guard lock(mutex_);
    return ids_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> ids_;
};

// A Python program reading the archive named by its argument: "entries N",
// then a line per node ("node <id> <type>") and per edge ("edge <source>
// <relation> <target>"), the detection's threat id ("threat <id>") and
// whether the chain was cut ("cut True|False"). No single quote in it, so
// that a shell's single quotes can hold it.
inline constexpr char kArchiveReader[] =
    "import json, sys, zipfile\n"
    "with zipfile.ZipFile(sys.argv[1]) as z:\n"
    "    names = z.namelist()\n"
    "    g = json.loads(z.read(names[0]))[\"graph\"]\n"
    "print(\"entries\", len(names))\n"
    "for n in g[\"nodes\"]: print(\"node\", n[\"id\"], n[\"type\"])\n"
    "for e in g.get(\"edges\", []): print(\"edge\", e[\"source\"], e[\"relation\"], "
    "e[\"target\"])\n"
    "print(\"threat\", g[\"metadata\"][\"detection\"][\"threat_id\"])\n"
    "print(\"cut\", g[\"metadata\"][\"cut\"])\n";

}  // namespace VELTA::BL::testing
