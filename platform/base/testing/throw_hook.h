// A hook on every C++ throw of the process: the program defines the C++
// runtime's __cxa_throw, which runs a statement of its own for each throw and
// then hands the throw on to the runtime's definition.
#pragma once

#include <dlfcn.h>

#include <cstdlib>
#include <typeinfo>

// gcc declares the function for its throw expressions with an untyped type
// argument, clang as the runtime's ABI header does.
#if defined(__clang__)
#define VELTA_THROWN_TYPE std::type_info
#else
#define VELTA_THROWN_TYPE void
#endif

// Defines the hook; `count` runs on the throwing thread before the throw goes
// on. The attribute is the GNU one: the ABI header, where a unit includes it,
// already declares the function without the standard attribute.
#define VELTA_DEFINE_THROW_HOOK(count)                                                      \
  extern "C" __attribute__((noreturn)) void __cxa_throw(void* object, VELTA_THROWN_TYPE* type, \
                                                        void (*destroy)(void*)) {           \
    using Throw = void (*)(void*, VELTA_THROWN_TYPE*, void (*)(void*));                     \
    static const auto next = reinterpret_cast<Throw>(dlsym(RTLD_NEXT, "__cxa_throw"));     \
    count;                                                                                  \
    next(object, type, destroy);                                                            \
    std::abort();                                                                           \
  }
