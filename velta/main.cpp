#include <string>
#include <vector>

#include "velta/entry.h"
#include "velta/heartbeat/heartbeat.h"

int main(int argc, char** argv) {
  VELTA::BL::InstallProductStartHeartbeat();
  return VELTA::Entry(std::vector<std::string>(argv + 1, argv + argc));
}
