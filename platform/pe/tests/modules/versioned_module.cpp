// A shared-object module that carries a version note, as our component
// modules do.
#include "platform/pe/elf_version_note.h"

VELTA_MODULE_VERSION(MODULE_MAJOR, MODULE_MINOR, MODULE_BUILD, MODULE_REVISION);

extern "C" __attribute__((visibility("default"))) int versioned_module_answer() {
  return 42;
}
