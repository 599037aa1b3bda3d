#include <string>
#include <vector>

#include "velta/agent_program.h"
#include "velta/entry.h"

int main(int argc, char** argv) {
  VELTA::BL::InstallProgramFeatures();
  return VELTA::Entry(std::vector<std::string>(argv + 1, argv + argc));
}
