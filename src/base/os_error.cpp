#include "base/os_error.hpp"

#include <cstring>

namespace zz::base {

std::string os_error_description(int error_number) {
    char buf[256];
    // GNU strerror_r: returns the text, which may or may not be in `buf`.
    const char* text = strerror_r(error_number, buf, sizeof buf);
    return std::string(text);
}

std::string os_error_text(int error_number) {
    return os_error_description(error_number) + " (os error " + std::to_string(error_number) + ")";
}

}  // namespace zz::base
