// The typed Put and Get overloads of IContainer (by tag) and IArray (by
// index), each handed to the back end's one template pair
//   template <class T> void PutValue(Key, const T&);
//   template <class T> void GetValue(Key, T&) const;
// so that a back end writes each kind of value once. The back end derives
// from TypedValues<IContainer, const Tag&, Itself> (or <IArray, std::uint32_t,
// Itself>) and befriends it when its pair is private.
#pragma once

#include <cstdint>
#include <string>

#include "extlib/cctool/include/cctool/serialization/container.h"

namespace cctool::Serialization {

template <class Base, class Key, class Backend>
class TypedValues : public Base {
 public:
  void Put(Key k, const ByteVector& v) override { self().PutValue(k, v); }
  void Put(Key k, bool v) override { self().PutValue(k, v); }
  void Put(Key k, const std::wstring& v) override { self().PutValue(k, v); }
  void Put(Key k, const std::string& v) override { self().PutValue(k, v); }
  void Put(Key k, std::uint64_t v) override { self().PutValue(k, v); }
  void Put(Key k, std::int64_t v) override { self().PutValue(k, v); }
  void Put(Key k, std::uint32_t v) override { self().PutValue(k, v); }
  void Put(Key k, std::int32_t v) override { self().PutValue(k, v); }
  void Put(Key k, std::uint16_t v) override { self().PutValue(k, v); }
  void Put(Key k, std::int16_t v) override { self().PutValue(k, v); }
  void Put(Key k, char v) override { self().PutValue(k, v); }
  void Put(Key k, std::uint8_t v) override { self().PutValue(k, v); }

  void Get(Key k, ByteVector& v) const override { self().GetValue(k, v); }
  void Get(Key k, bool& v) const override { self().GetValue(k, v); }
  void Get(Key k, std::wstring& v) const override { self().GetValue(k, v); }
  void Get(Key k, std::string& v) const override { self().GetValue(k, v); }
  void Get(Key k, std::uint64_t& v) const override { self().GetValue(k, v); }
  void Get(Key k, std::int64_t& v) const override { self().GetValue(k, v); }
  void Get(Key k, std::uint32_t& v) const override { self().GetValue(k, v); }
  void Get(Key k, std::int32_t& v) const override { self().GetValue(k, v); }
  void Get(Key k, std::uint16_t& v) const override { self().GetValue(k, v); }
  void Get(Key k, std::int16_t& v) const override { self().GetValue(k, v); }
  void Get(Key k, char& v) const override { self().GetValue(k, v); }
  void Get(Key k, std::uint8_t& v) const override { self().GetValue(k, v); }

 private:
  Backend& self() { return static_cast<Backend&>(*this); }
  const Backend& self() const { return static_cast<const Backend&>(*this); }
};

}  // namespace cctool::Serialization
