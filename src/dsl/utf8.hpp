#pragma once
// The front end's UTF-8 helpers are the shared ones.
#include "base/utf8.hpp"

namespace zz::dsl {
namespace utf8 = base::utf8;
}  // namespace zz::dsl
