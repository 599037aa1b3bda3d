// A module file for the module tests: an export to look up and an address
// inside the image to find the module by.
extern "C" __attribute__((visibility("default"))) int sampleModuleMarker() {
  return 42;
}

namespace {
const int kInside = 7;
}  // namespace

extern "C" __attribute__((visibility("default"))) const void* sampleModuleAddress() {
  return &kInside;
}
