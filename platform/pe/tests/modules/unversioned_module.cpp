// A shared-object module without a version note.
extern "C" __attribute__((visibility("default"))) int unversioned_module_answer() {
  return 7;
}
