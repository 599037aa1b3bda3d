// Interpreter categorization: which of the watched script hosts, interpreters,
// system tools or document programs a process image is, decided by built-in
// rules on a rete network.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>

#include "interpreter/interpreter_types.h"
#include "rete/network.h"

namespace interpreter::services::categorization {

// An empty field stands for a missing value and produces no fact.
struct CategorizeRequest {
  std::wstring FileName{};
  std::wstring FilePath{};
  std::wstring VendorName{};
  std::wstring ProductName{};
  std::wstring FileDescription{};
  std::wstring OriginalFileName{};
};

struct CategorizeResult {
  std::int32_t Interpreter = 0;
  std::int32_t Category = InterpreterCategory::None;
  friend bool operator==(const CategorizeResult&, const CategorizeResult&) = default;
};

class Categorizer {
 public:
  virtual CategorizeResult Categorize(const CategorizeRequest& request) = 0;
  virtual ~Categorizer() = default;
};

// A production that carries its answer; among the matched ones the highest
// priority wins, ties going to the earlier added.
class InterpreterProductionNode : public rete::production_node {
 public:
  InterpreterProductionNode(std::wstring name, std::int32_t interpreter, std::int32_t category,
                            std::uint16_t priority)
      : rete::production_node(std::move(name)),
        Interpreter(interpreter),
        Priority(priority),
        Category(category) {}
  ~InterpreterProductionNode() override = default;

  std::int32_t Interpreter;
  std::uint16_t Priority;
  std::int32_t Category;
};

// The engine keeps no lock: a call puts its facts into the shared network and
// takes them out again, so its owner must serialise the calls.
class ReteCategorizerEngine : public Categorizer {
 public:
  explicit ReteCategorizerEngine(std::shared_ptr<rete::network> network)
      : network_(std::move(network)) {}

  CategorizeResult Categorize(const CategorizeRequest& request) override;
  static std::deque<rete::working_memory_element> CreateFacts(const CategorizeRequest& request);

  const rete::network& network() const { return *network_; }

 private:
  std::shared_ptr<rete::network> network_;
};

std::unique_ptr<Categorizer> BuildReteCategorizerEngine();

// Answers a request the same as one of the last it passed on from what was
// answered then, and passes every other request to `inner`: for a categorizer
// whose answer depends on the request alone, as the built-in rules' does.
// Keeps no lock either.
class RememberingCategorizer : public Categorizer {
 public:
  explicit RememberingCategorizer(std::unique_ptr<Categorizer> inner, std::size_t capacity = 1024);

  CategorizeResult Categorize(const CategorizeRequest& request) override;

 private:
  std::unique_ptr<Categorizer> inner_;
  std::size_t capacity_;
  std::unordered_map<std::wstring, CategorizeResult> answers_;
  std::wstring key_;
};

}  // namespace interpreter::services::categorization
