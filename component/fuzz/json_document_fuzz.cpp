// Feeds arbitrary text to the JSON document parser, then walks what parses:
// every node through each typed reader, every member and element through the
// name and index look-ups (and a few indexes no array has), then removes one
// member and writes the tree back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "component/ozu/json/document.h"

namespace {

using ozu::json::IJsonDocument;
using ozu::json::Node;
using ozu::json::NodeKind;

// Calls every typed reader whatever the node's kind and ignores the results, since a mismatch only
// has to be refused without a crash. Text and bytes are read in two steps: a null buffer asks for
// the size, then a buffer of that size is filled.
void ReadTyped(IJsonDocument& doc, const Node* node) {
  std::size_t size = 0;
  doc.GetText(node, nullptr, &size);
  // The 1 MiB limit bounds the allocation made from a reported size.
  if (size > 0 && size < (1u << 20)) {
    std::string text(size, '\0');
    doc.GetText(node, text.data(), &size);
  }
  bool b = false;
  std::int32_t i32 = 0;
  std::uint32_t u32 = 0;
  std::int64_t i64 = 0;
  std::uint64_t u64 = 0;
  double d = 0;
  doc.GetBool(node, &b);
  doc.GetInt32(node, &i32);
  doc.GetUInt32(node, &u32);
  doc.GetInt64(node, &i64);
  doc.GetUInt64(node, &u64);
  doc.GetDouble(node, &d);
  doc.GetDateTime(node, &u64);
  size = 0;
  doc.GetBytes(node, nullptr, &size);
  if (size > 0 && size < (1u << 20)) {
    std::vector<std::uint8_t> bytes(size);
    doc.GetBytes(node, bytes.data(), &size);
    // A buffer one byte short must be refused, not overrun.
    std::size_t shorter = size - 1;
    // Starting one byte in leaves exactly `shorter` bytes before the end of the allocation. For
    // size 4 that is bytes 1 to 3, so a write of the fourth byte would leave the block and reach
    // the sanitizer.
    std::vector<std::uint8_t> small(shorter + 1);
    doc.GetBytes(node, small.data() + 1, &shorter);
  }
}

// Depth 16 and 64 children per node bound the time one input can take.
void Walk(IJsonDocument& doc, Node* node, int depth) {
  if (!node || depth > 16) return;
  ReadTyped(doc, node);
  Node* child = nullptr;
  if (node->kind == NodeKind::kObject) {
    for (std::size_t i = 0; i < node->members.size() && i < 64; ++i) {
      const std::string name = node->members[i].first;
      if (doc.GetChildByName(node, name.c_str(), &child) == 0) Walk(doc, child, depth + 1);
      // Also asks an object by index, and below an array by name, to exercise the mismatched
      // look-ups.
      doc.GetChildByIndex(node, std::to_string(i).c_str(), &child);
    }
    doc.GetChildByName(node, "", &child);
  } else if (node->kind == NodeKind::kArray) {
    for (std::size_t i = 0; i < node->elements.size() && i < 64; ++i) {
      if (doc.GetChildByIndex(node, std::to_string(i).c_str(), &child) == 0) {
        Walk(doc, child, depth + 1);
      }
      doc.GetChildByName(node, std::to_string(i).c_str(), &child);
    }
  }
  // Includes 2^32 and 2^64, each one past the largest unsigned value of its width. Scalars get
  // these look-ups too.
  static const char* const kOddIndexes[] = {
      "-1", "+0", " 0", "0x1", "4294967296", "18446744073709551616", "", "00"};
  for (const char* index : kOddIndexes) doc.GetChildByIndex(node, index, &child);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  IJsonDocument* doc = nullptr;
  if (ozu::json::CreateJsonDocument(nullptr, &doc) != 0) return 0;
  if (doc->Parse(reinterpret_cast<const char*>(data), size) == 0) {
    Node* root = nullptr;
    if (doc->GetRoot(&root) == 0 && root) {
      Walk(*doc, root, 0);
      if (root->kind == NodeKind::kObject && !root->members.empty()) {
        // A copy, so the name does not depend on the member being removed.
        const std::string first = root->members.front().first;
        doc->Remove(root, first.c_str());
      } else if (root->kind == NodeKind::kArray && !root->elements.empty()) {
        doc->Remove(root, "0");
      }
    }
    std::size_t needed = 0;
    std::string buffer(1, '\0');
    doc->AttachBuffer(buffer.data(), buffer.size());
    // The first write has one byte of room. On this result `needed` gives the size for a second
    // try, and the buffer is attached again because assign may have moved it.
    if (doc->Write(&needed) == 0x80000044u) {
      buffer.assign(needed, '\0');
      doc->AttachBuffer(buffer.data(), buffer.size());
      doc->Write(&needed);
    }
  }
  doc->Release();
  return 0;
}
