#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace zz::base {

// The program's own secret settings (the ZUZORIR_* keys and the assistant's
// API key), which no child process is handed.
bool is_own_secret_setting(std::string_view name);

// The program's environment ("NAME=value" entries) less its own secret settings.
std::vector<std::string> child_environment();

}  // namespace zz::base
