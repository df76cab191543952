#pragma once
#include <string>

namespace zz::base {

// The system's description of an error number, e.g. "Permission denied (os error 13)".
std::string os_error_text(int error_number);

// The description alone, e.g. "Permission denied".
std::string os_error_description(int error_number);

}  // namespace zz::base
