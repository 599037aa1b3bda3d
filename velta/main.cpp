#include <string>
#include <vector>

#include "velta/agent_program.h"
#include "velta/detail/settings_log.h"
#include "velta/entry.h"
#include "velta/eventnotifier/message_table.h"

int main(int argc, char** argv) {
  VELTA::BL::detail::InstallToolLogSink();
  VELTA::BL::InstallProgramFeatures();
  // The program's module carries the texts the event log and notifications format by id.
  VELTA::BL::InstallVeltaMessageTable();
  return VELTA::Entry(std::vector<std::string>(argv + 1, argv + argc));
}
