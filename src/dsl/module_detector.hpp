#pragma once
#include <expected>
#include <string>

#include "dsl/ast.hpp"

namespace zz::dsl {

// The module detector's single failure.
struct ModuleError {
    std::string message;
    bool operator==(const ModuleError&) const = default;
};

// "ZUVE Module Error: {message}"
std::string format_module_error(const ModuleError& error);

// Decides indicator or strategy, enforces the file-level rules and folds the
// scattered items into one module item.
std::expected<Program, ModuleError> detect_module(Program program);

}  // namespace zz::dsl
