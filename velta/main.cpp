#include <string>
#include <vector>

#include "velta/entry.h"

int main(int argc, char** argv) {
  return VELTA::Entry(std::vector<std::string>(argv + 1, argv + argc));
}
