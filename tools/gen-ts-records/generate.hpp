// TypeScript declarations of every record that has a JSON form, derived from
// the records' own descriptions and JSON options, so the interface's types
// cannot drift from what the back end writes.
#pragma once

#include <string>

namespace zz::tsgen {

std::string typescript_records();

}  // namespace zz::tsgen
