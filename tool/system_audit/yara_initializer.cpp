/*
 * Ties yr_initialize and yr_finalize to one object's lifetime; when initialisation fails the
 * constructor throws, so the destructor does not run and yr_finalize is not called.
 */
#include "tool/system_audit/yara_initializer.h"

#include <yara.h>

#include "tool/system_audit/yara_exception.h"

namespace system_audit::yara {

namespace {
constexpr const char* kInitializerSource = "tool\\system_audit\\yara_initializer";
}  // namespace

yara_initializer::yara_initializer() {
  if (const int rc = yr_initialize(); rc != ERROR_SUCCESS)
    throw exception(rc, kInitializerSource, __LINE__, "unable to initilalize yara library");
}

yara_initializer::~yara_initializer() {
  yr_finalize();
}

}  // namespace system_audit::yara
