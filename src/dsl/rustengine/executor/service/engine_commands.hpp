#pragma once
// The engine's commands: strategy registration and runs, metadata of compiled
// files and built-in indicators, and the indicator listing.
#include <memory>

#include "dsl/rustengine/executor/service/engine_service.hpp"

namespace zz::commands {
class Dispatcher;
}

namespace zz::engine {

// dsl_register_strategy, dsl_unregister_strategy, execute_strategy_with_params,
// extract_indicator_metadata, extract_strategy_metadata,
// dsl_list_available_indicators.
[[nodiscard]] bool register_engine_commands(commands::Dispatcher& d, std::shared_ptr<EngineHandle> handle);

// The listing's entries: every built-in indicator (by display name), then the
// `.tbc` entries directly in the workspace root, folders first, by name.
nlohmann::json list_available_indicators(const std::expected<std::filesystem::path, std::string>& workspace_root);

}  // namespace zz::engine
