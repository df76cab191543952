// The source position carried by findings, taken from the front end.
#pragma once

#include <optional>
#include <string>

#include "dsl/position.hpp"

namespace zz::semantic {

using TokenPosition = zz::dsl::TokenPosition;
using OptPosition = std::optional<TokenPosition>;

std::string position_debug(const TokenPosition& p);
std::string opt_position_debug(const OptPosition& p);

}  // namespace zz::semantic
