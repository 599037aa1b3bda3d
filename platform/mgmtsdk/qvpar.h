// Parameter containers of the management SDK: trees of named, typed values
// that the network agent and the connector exchange. Every object is counted;
// a creating call hands out one reference. A missing name read with GetValue
// raises QVERR::Error (module "QVPAR").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/mgmtsdk/qverr.h"
#include "platform/mgmtsdk/qvstd.h"

namespace QVPAR {

enum ValueType : long {
  EMPTY_T = 0,
  STRING_T = 1,
  BOOL_T = 2,
  INT_T = 3,
  LONG_T = 4,
  DATE_TIME_T = 5,
  DATE_T = 6,
  BINARY_T = 7,
  FLOAT_T = 8,
  DOUBLE_T = 9,
  PARAMS_T = 10,
  ARRAY_T = 11,
};

// Error codes of module "QVPAR".
inline constexpr long kErrorNotFound = 1;
inline constexpr long kErrorAlreadyExists = 2;
inline constexpr long kErrorWrongType = 3;
inline constexpr long kErrorBadIndex = 4;
inline constexpr long kErrorBadArgument = 5;

class Params;

class Value : public QVSTD::QVBase {
 public:
  virtual ValueType GetType() const = 0;
  // A new value of the same type and contents (containers and arrays deep).
  virtual void Clone(Value** copy) const = 0;
};

class EmptyValue : public Value {};

class StringValue : public Value {
 public:
  // Never null: the empty text when none was set.
  virtual const wchar_t* GetValue() const = 0;
  virtual void SetValue(const wchar_t* text) = 0;
};

class BoolValue : public Value {
 public:
  virtual bool GetValue() const = 0;
  virtual void SetValue(bool value) = 0;
};

// A 32-bit integer: SetValue keeps the low 32 bits of the number.
class IntValue : public Value {
 public:
  virtual long GetValue() const = 0;
  virtual void SetValue(long value) = 0;
};

class LongValue : public Value {
 public:
  virtual std::int64_t GetValue() const = 0;
  virtual void SetValue(std::int64_t value) = 0;
};

// Seconds since 1970-01-01 UTC, a 32-bit count.
class DateTimeValue : public Value {
 public:
  virtual std::int32_t GetValue() const = 0;
  virtual void SetValue(std::int32_t seconds) = 0;
};

// A date as narrow text.
class DateValue : public Value {
 public:
  virtual const char* GetValue() const = 0;
  virtual void SetValue(const char* text) = 0;
};

class BinaryValue : public Value {
 public:
  virtual const void* GetValue() const = 0;
  virtual std::size_t GetSize() const = 0;
  virtual void SetValue(const void* data, std::size_t size) = 0;
};

class FloatValue : public Value {
 public:
  virtual float GetValue() const = 0;
  virtual void SetValue(float value) = 0;
};

class DoubleValue : public Value {
 public:
  virtual double GetValue() const = 0;
  virtual void SetValue(double value) = 0;
};

class ParamsValue : public Value {
 public:
  // The held container with one added reference, or null for none.
  virtual Params* GetValue() const = 0;
  // Adds a reference to the container (null holds none).
  virtual void SetValue(Params* params) = 0;
};

class ArrayValue : public Value {
 public:
  // New elements are empty values.
  virtual void SetSize(std::size_t size) = 0;
  virtual std::size_t GetSize() const = 0;
  // One added reference; an index outside the array raises kErrorBadIndex.
  virtual void GetAt(std::size_t index, Value** value) const = 0;
  virtual void SetAt(std::size_t index, Value* value) = 0;
};

class Params : public QVSTD::QVBase {
 public:
  // A deep copy into *copy.
  virtual void Clone(Params** copy) const = 0;
  // Adds a new name; a name already present raises kErrorAlreadyExists.
  virtual void AddValue(const wchar_t* name, Value* value) = 0;
  // Stores under the name, replacing a value already there.
  virtual void SetValue(const wchar_t* name, Value* value) = 0;
  // Replaces a value; a missing name raises kErrorNotFound.
  virtual void ReplaceValue(const wchar_t* name, Value* value) = 0;
  // False when the name is absent.
  virtual bool DeleteValue(const wchar_t* name, bool recursive) = 0;
  // One added reference; a missing name raises kErrorNotFound.
  virtual void GetValue(const wchar_t* name, Value** value) const = 0;
  // As GetValue, but false (and a null value) for a missing name.
  virtual bool FindValue(const wchar_t* name, Value** value) const = 0;
  virtual bool HasValue(const wchar_t* name) const = 0;
  // The names in the order they were added, as an SDK wide-string array the
  // caller frees with QVSTD_FreeArrayWSTR.
  virtual void GetNames(std::size_t* count, wchar_t*** names) const = 0;
};

class ValuesFactory : public QVSTD::QVBase {
 public:
  virtual void CreateValue(ValueType type, Value** value) = 0;
  void MakeEmptyValue(EmptyValue** value);
  void MakeStringValue(StringValue** value);
  void MakeBoolValue(BoolValue** value);
  void MakeIntValue(IntValue** value);
  void MakeLongValue(LongValue** value);
  void MakeDateTimeValue(DateTimeValue** value);
  void MakeDateValue(DateValue** value);
  void MakeBinaryValue(BinaryValue** value);
  void MakeFloatValue(FloatValue** value);
  void MakeDoubleValue(DoubleValue** value);
  void MakeParamsValue(ParamsValue** value);
  void MakeArrayValue(ArrayValue** value);
};

// One entry of CreateParamsBody: the value is text (STRING_T), a 32-bit
// integer (INT_T), seconds since 1970 (DATE_TIME_T), each from `number`, or a
// 64-bit integer (LONG_T) from `number64`.
struct param_entry_t {
  const wchar_t* name = nullptr;
  ValueType type = EMPTY_T;
  const wchar_t* text = nullptr;
  long number = 0;
  std::int64_t number64 = 0;
};

// A container holding the entries in order.
void CreateParamsBody(const param_entry_t* entries, std::size_t count, Params** params);

void CreateValue(const wchar_t* text, StringValue** value);
void CreateValue(bool flag, BoolValue** value);
void CreateValue(long number, IntValue** value);
void CreateValue(std::int64_t number, LongValue** value);
void CreateValue(const void* data, std::size_t size, BinaryValue** value);
void CreateValue(Params* params, ParamsValue** value);

// Reads a typed value: a missing name raises kErrorNotFound, another type
// kErrorWrongType.
void GetValue(const Params* params, const wchar_t* name, StringValue** value);
void GetValue(const Params* params, const wchar_t* name, BoolValue** value);
void GetValue(const Params* params, const wchar_t* name, IntValue** value);
void GetValue(const Params* params, const wchar_t* name, LongValue** value);
void GetValue(const Params* params, const wchar_t* name, BinaryValue** value);
void GetValue(const Params* params, const wchar_t* name, ParamsValue** value);
void GetValue(const Params* params, const wchar_t* name, ArrayValue** value);

}  // namespace QVPAR

void QVPAR_CreateParams(QVPAR::Params** params);
void QVPAR_CreateValuesFactory(QVPAR::ValuesFactory** factory);
