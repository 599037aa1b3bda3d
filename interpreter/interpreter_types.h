// The answer of the interpreter categorization and the key of the script
// recognition: an interpreter id and the category of the program.
#pragma once

#include <cstdint>

namespace interpreter {

// Interpreter id: 0 when the image is none of the watched programs.
using InterpreterId = std::int32_t;

enum InterpreterCategory : std::int32_t {
  None = 0,
  Script = 1,
  Document = 2,
};

}  // namespace interpreter
