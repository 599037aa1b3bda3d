// The framework JSON document: a framework object that parses JSON text into a
// tree, lets callers read, add and remove members and elements by name or index,
// converts scalars between their text and typed forms and writes the tree back.
// Every operation returns a result code and none throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "component/ozu/io.h"
#include "component/ozu/json/grammar.h"
#include "component/ozu/json/node.h"
#include "component/ozu/json/values.h"
#include "component/ozu/object.h"

namespace ozu::json {

// Members are addressed by name in objects and by decimal index text in arrays.
// A null parent means the root. Text outputs take the two-call protocol: with
// no buffer *size receives the size needed (terminator included); a buffer that
// is too small gets 0x80000044 and the needed size.
struct IJsonDocument : IObject {
  static constexpr iid_t kIid = 0x4E7D21C3u;

  virtual result_t Parse(const char* text, std::size_t length) = 0;
  // Sets a scalar under `key` of `parent` (appending to objects, filling array
  // slots); a null parent replaces the root.
  virtual result_t SetValue(Node* parent, const char* key, const char* text, bool quoted,
                            Node** out) = 0;
  virtual result_t GetChildByIndex(Node* parent, const char* index, Node** out) = 0;
  virtual result_t GetChildByName(Node* parent, const char* name, Node** out) = 0;
  virtual result_t GetText(const Node* node, char* buffer, std::size_t* size) = 0;
  virtual result_t GetRoot(Node** out) = 0;
  // Adds an empty array or object (or an empty slot with kind kScalar and a null out).
  virtual result_t AddContainer(Node* parent, const char* key, NodeKind kind, Node** out) = 0;
  virtual result_t SetNull(Node* parent, const char* key) = 0;
  virtual result_t Remove(Node* parent, const char* key) = 0;

  virtual result_t GetBool(const Node* node, bool* value) = 0;
  virtual result_t SetBool(Node* parent, const char* key, bool value) = 0;
  virtual result_t GetInt32(const Node* node, std::int32_t* value) = 0;
  virtual result_t SetInt32(Node* parent, const char* key, std::int32_t value) = 0;
  virtual result_t GetUInt32(const Node* node, std::uint32_t* value) = 0;
  virtual result_t SetUInt32(Node* parent, const char* key, std::uint32_t value) = 0;
  virtual result_t GetInt64(const Node* node, std::int64_t* value) = 0;
  virtual result_t SetInt64(Node* parent, const char* key, std::int64_t value) = 0;
  virtual result_t GetUInt64(const Node* node, std::uint64_t* value) = 0;
  virtual result_t SetUInt64(Node* parent, const char* key, std::uint64_t value) = 0;
  virtual result_t GetDouble(const Node* node, double* value) = 0;
  virtual result_t SetDouble(Node* parent, const char* key, double value) = 0;
  virtual result_t GetDateTime(const Node* node, std::uint64_t* value) = 0;
  virtual result_t SetDateTime(Node* parent, const char* key, std::uint64_t value) = 0;
  virtual result_t GetBytes(const Node* node, std::uint8_t* buffer, std::size_t* size) = 0;
  virtual result_t SetBytes(Node* parent, const char* key, const std::uint8_t* data,
                            std::size_t size) = 0;

  virtual result_t SetOptions(const WriteOptions& options) = 0;
  // Values put under the key "unique_id" are dropped while this is set.
  virtual result_t SetIgnoreUniqueId(bool ignore) = 0;
  // Output targets: a caller text buffer (preferred when both are set) or a stream.
  virtual result_t AttachBuffer(char* buffer, std::size_t size) = 0;
  virtual result_t AttachStream(IIO* stream) = 0;
  // Into the buffer: *size gets the size needed with the terminator.
  virtual result_t Write(std::size_t* size) = 0;

 protected:
  ~IJsonDocument() = default;
};

class JsonDocument : public Object<JsonDocument, IJsonDocument> {
 public:
  JsonDocument() = default;
  ~JsonDocument() override;

  result_t Parse(const char* text, std::size_t length) override;
  result_t SetValue(Node* parent, const char* key, const char* text, bool quoted,
                    Node** out) override;
  result_t GetChildByIndex(Node* parent, const char* index, Node** out) override;
  result_t GetChildByName(Node* parent, const char* name, Node** out) override;
  result_t GetText(const Node* node, char* buffer, std::size_t* size) override;
  result_t GetRoot(Node** out) override;
  result_t AddContainer(Node* parent, const char* key, NodeKind kind, Node** out) override;
  result_t SetNull(Node* parent, const char* key) override;
  result_t Remove(Node* parent, const char* key) override;

  result_t GetBool(const Node* node, bool* value) override;
  result_t SetBool(Node* parent, const char* key, bool value) override;
  result_t GetInt32(const Node* node, std::int32_t* value) override;
  result_t SetInt32(Node* parent, const char* key, std::int32_t value) override;
  result_t GetUInt32(const Node* node, std::uint32_t* value) override;
  result_t SetUInt32(Node* parent, const char* key, std::uint32_t value) override;
  result_t GetInt64(const Node* node, std::int64_t* value) override;
  result_t SetInt64(Node* parent, const char* key, std::int64_t value) override;
  result_t GetUInt64(const Node* node, std::uint64_t* value) override;
  result_t SetUInt64(Node* parent, const char* key, std::uint64_t value) override;
  result_t GetDouble(const Node* node, double* value) override;
  result_t SetDouble(Node* parent, const char* key, double value) override;
  result_t GetDateTime(const Node* node, std::uint64_t* value) override;
  result_t SetDateTime(Node* parent, const char* key, std::uint64_t value) override;
  result_t GetBytes(const Node* node, std::uint8_t* buffer, std::size_t* size) override;
  result_t SetBytes(Node* parent, const char* key, const std::uint8_t* data,
                    std::size_t size) override;

  result_t SetOptions(const WriteOptions& options) override;
  result_t SetIgnoreUniqueId(bool ignore) override;
  result_t AttachBuffer(char* buffer, std::size_t size) override;
  result_t AttachStream(IIO* stream) override;
  result_t Write(std::size_t* size) override;

 private:
  result_t Put(Node* parent, const char* key, std::unique_ptr<Node> node, Node** out);
  result_t ScalarText(const Node* node, const std::string** text);

  std::unique_ptr<Node> root_;
  WriteOptions options_;
  bool ignore_unique_id_ = false;
  char* buffer_ = nullptr;
  std::size_t buffer_size_ = 0;
  IIO* stream_ = nullptr;
};

result_t CreateJsonDocument(IServiceLocator* locator, IJsonDocument** out);

}  // namespace ozu::json
