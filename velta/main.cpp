#include <string>
#include <vector>

#include "velta/agent_program.h"
#include "velta/detail/settings_log.h"
#include "velta/entry.h"

int main(int argc, char** argv) {
  VELTA::BL::detail::InstallToolLogSink();
  VELTA::BL::InstallProgramFeatures();
  return VELTA::Entry(std::vector<std::string>(argv + 1, argv + argc));
}
