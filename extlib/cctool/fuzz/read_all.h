// Reads every entry name of a small fixed set as every kind, ignoring the
// access errors the containers are meant to raise.
#pragma once

#include <stdexcept>
#include <string>

#include "extlib/cctool/include/cctool/serialization/container.h"
#include "extlib/cctool/include/cctool/serialization/errors.h"

namespace fuzz {

inline void ReadAll(const cctool::Serialization::IContainer& c, int depth = 0) {
  using namespace cctool::Serialization;
  static const wchar_t* const kNames[] = {L"a", L"b", L"element", L"__VersionInfo", L"Settings"};
  for (const wchar_t* name : kNames) {
    const Tag tag{1, name};
    auto attempt = [](auto&& f) {
      try {
        f();
      } catch (const cctool::Error&) {
      } catch (const std::out_of_range&) {
      }
    };
    attempt([&] {
      bool v;
      c.Get(tag, v);
    });
    attempt([&] {
      std::int64_t v;
      c.Get(tag, v);
    });
    attempt([&] {
      std::uint8_t v;
      c.Get(tag, v);
    });
    attempt([&] {
      std::wstring v;
      c.Get(tag, v);
    });
    attempt([&] {
      std::string v;
      c.Get(tag, v);
    });
    attempt([&] {
      ByteVector v;
      c.Get(tag, v);
    });
    attempt([&] {
      VersionInfo v;
      c.GetVersion(tag, v);
    });
    if (depth < 4) {
      attempt([&] { ReadAll(*c.GetContainer(tag), depth + 1); });
      attempt([&] {
        auto array = c.GetArray(tag);
        for (std::uint32_t i = 0; i < array->Size() && i < 8; ++i) {
          attempt([&] {
            std::int32_t v;
            array->Get(i, v);
          });
          attempt([&] { ReadAll(*array->GetContainer(i), depth + 1); });
        }
      });
    }
  }
}

}  // namespace fuzz
