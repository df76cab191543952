/*
 * Binds the engine's commands to the dispatcher and answers them through a done callback, with
 * JSON or an error text. Commands that use the executor or a compiled file enter the gate as
 * readers, so they can overlap one another but wait while a writer holds it. The indicator listing
 * and builtin:: metadata go straight to the blocking pool. Metadata requests first resolve their
 * reference, then ask a native indicator or decode the file's module metadata.
 */
#include "dsl/rustengine/executor/service/engine_commands.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "commands/invoke.hpp"
#include "data/filesystem/scan.hpp"
#include "dsl/rustengine/executor/indicators/native_indicator.hpp"
#include "dsl/rustengine/tbc_container.hpp"
#include "records/indicator_requests.hpp"
#include "records/metadata_json.hpp"
#include "runtime/runtime.hpp"

namespace zz::engine {
namespace fs = std::filesystem;
namespace {

using commands::CallArgs;
using commands::CommandResult;
using Done = std::function<void(CommandResult)>;

// Takes the request by value so that its strings and JSON can be moved out. Parameters start as an
// empty object, so a request without any passes {} and not null. A null display setting is treated
// like a missing one.
executor::StrategyRequest to_executor_request(records::StrategyRequest r) {
    executor::StrategyRequest out;
    out.tbc_path = std::move(r.tbc_path);
    out.instance_id = std::move(r.instance_id);
    out.parameters = nlohmann::json::object();
    for (auto& [name, value] : r.parameters) out.parameters[name] = std::move(value);
    if (r.display_settings && !r.display_settings->is_null()) out.display_settings = std::move(r.display_settings);
    return out;
}

// Removes one suffix at most: "rsi.tbc" becomes "rsi", and "a.tbc.tbc" becomes "a.tbc".
std::string drop_tbc_suffix(std::string id) {
    if (id.ends_with(".tbc")) id.resize(id.size() - 4);
    return id;
}

std::string upper(std::string s) {
    // The unsigned char parameter matters: std::toupper is undefined for negative values, which a
    // plain char may hold for non-ASCII bytes.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

// The module metadata of a compiled file, with the commands' own texts.
struct FileTexts {
    // A format string with one placeholder for the decoder's message. It must outlive the call
    // that uses it, as the view owns nothing.
    std::string_view invalid_format;
};
// Runs the file through four stages: read beneath the base, decode the container, decrypt it,
// decode the bytecode. The first failure ends the chain, and its text tells which stage failed.
// Unlike EngineHandle::load, this neither consults nor fills the module cache, so the metadata
// reflects the file as it is now.
std::expected<records::ModuleMetadata, std::string> read_module_metadata(const ResolvedModule& resolved,
                                                                         const FileTexts& texts) {
    auto bytes = read_file_beneath(resolved.base, resolved.file);
    if (!bytes) return std::unexpected(fmt::format("Failed to read TBC file: {}", bytes.error()));
    auto file = records::decode_secure_tbc_file(*bytes);
    if (!file) return std::unexpected(fmt::format("Failed to deserialize TBC file: {}", file.error().message));
    auto plain = rustengine::read_secure_tbc(rustengine::ContainerKeys{}, *file);
    if (!plain) return std::unexpected(fmt::format("Failed to decrypt TBC file: {}", plain.error().debug()));
    auto bytecode = records::decode_tbc_bytecode(*plain);
    // The text is chosen by the caller at run time, so it goes through vformat; fmt::format would
    // want it at compile time.
    if (!bytecode) return std::unexpected(fmt::vformat(texts.invalid_format, fmt::make_format_args(bytecode.error().message)));
    return std::move(bytecode->metadata);
}

// Native references are answered from the registry and files from their decoded metadata. Both end
// in the same JSON conversion, so callers get one shape for either kind.
std::expected<nlohmann::json, std::string> indicator_metadata(EngineHandle& handle, const std::string& reference) {
    const auto& registry = indicators::native_indicator_registry();
    auto resolved = handle.resolve(reference);
    if (!resolved) return std::unexpected(resolved.error());
    if (resolved->native) {
        const std::string id = drop_tbc_suffix(resolved->native_id);
        const auto* native = indicators::find_native_indicator(registry, id);
        // The id is tried as written first, then in upper case, so "rsi" also finds an indicator
        // registered as "RSI".
        if (native == nullptr) native = indicators::find_native_indicator(registry, upper(id));
        if (native == nullptr) return std::unexpected(fmt::format("Built-in indicator not found: {}", id));
        // This is a local value, so the colours filled in below do not change the registry's own
        // metadata.
        auto meta = native->metadata();
        for (auto& fill : meta.display_settings.fills) {
            // A fill without a separate rising or falling colour takes its base colour for that
            // direction; colours already set are kept.
            if (!fill.color_up) fill.color_up = fill.color;
            if (!fill.color_down) fill.color_down = fill.color;
        }
        return records::indicator_metadata_to_json(meta);
    }
    auto meta = read_module_metadata(*resolved,
                                     {"Invalid .tbc file format. Please recompile your ZUVE file. Error: {}"});
    if (!meta) return std::unexpected(meta.error());
    // Bound as the underlying variant type, which is what std::get_if works on.
    const records::ModuleMetadata::variant& v = *meta;
    const auto* indicator = std::get_if<records::module_metadata::Indicator>(&v);
    if (indicator == nullptr) return std::unexpected(std::string("Cannot extract indicator metadata from a strategy module"));
    return records::indicator_metadata_to_json(indicator->metadata);
}

// The strategy counterpart of indicator_metadata. It needs a file, so native references are
// refused before any read, and an indicator module is refused after decoding.
std::expected<nlohmann::json, std::string> strategy_metadata(EngineHandle& handle, const std::string& reference) {
    auto resolved = handle.resolve(reference);
    if (!resolved) return std::unexpected(resolved.error());
    if (resolved->native)  // a built-in id names no file
        return std::unexpected(fmt::format("Failed to read TBC file: {} is a built-in indicator, not a file", reference));
    auto meta = read_module_metadata(*resolved, {"Invalid .tbc file format. Error: {}"});
    if (!meta) return std::unexpected(meta.error());
    const records::ModuleMetadata::variant& v = *meta;
    const auto* strategy = std::get_if<records::module_metadata::Strategy>(&v);
    if (strategy == nullptr) return std::unexpected(std::string("Cannot extract strategy metadata from an indicator module"));
    return records::strategy_metadata_to_json(strategy->metadata);
}

// Checks that the reference resolves and its file can be read, without decoding the contents. A
// damaged file therefore passes here and fails when it is loaded. Native references pass at once
// because they name no file.
std::expected<void, std::string> check_strategy_file(const EngineHandle& handle, const std::string& reference) {
    auto resolved = handle.resolve(reference);
    if (!resolved) return std::unexpected(resolved.error());
    if (resolved->native) return {};
    auto bytes = read_file_beneath(resolved->base, resolved->file);
    if (!bytes) {
        // This text comes from read_file_beneath and already tells the whole story, so it is
        // passed on without the read-failure prefix. Changing its wording there means changing
        // this test too.
        if (bytes.error().starts_with("Path is outside the workspace")) return std::unexpected(bytes.error());
        return std::unexpected(fmt::format("Failed to read TBC file: {}", bytes.error()));
    }
    return {};
}

}  // namespace

// The built-ins are added before the workspace is looked at, so a missing root or a failed scan
// still returns them instead of an error.
nlohmann::json list_available_indicators(const std::expected<fs::path, std::string>& workspace_root) {
    nlohmann::json out = nlohmann::json::array();
    for (auto& [id, meta] : indicators::list_native_indicators(indicators::native_indicator_registry()))
        out.push_back({{"isBuiltin", true},
                       {"metadata", records::indicator_metadata_to_json(meta)},
                       {"name", meta.name},
                       {"path", "builtin::" + id}});
    if (!workspace_root) return out;
    // The scan makes a missing workspace with its standard folders.
    auto entries = filesystem::scan_workspace(*workspace_root);
    if (!entries) return out;
    for (const auto& e : *entries) {
        if (!e.name.ends_with(".tbc")) continue;
        // Strips repeated suffixes from the displayed name, so "a.tbc.tbc" is shown as "a". The
        // path keeps the full name, since it is what later commands must resolve.
        std::string shown = e.name;
        while (shown.ends_with(".tbc")) shown.resize(shown.size() - 4);
        out.push_back({{"isBuiltin", false}, {"name", shown}, {"path", e.path}});
    }
    return out;
}

bool register_engine_commands(commands::Dispatcher& d, std::shared_ptr<EngineHandle> handle) {
    // The results are joined with &=, which does not short-circuit: a failed binding makes the
    // answer false, yet the remaining commands are still bound.
    bool ok = true;

    ok &= d.bind_async("dsl_register_strategy", [handle](CallArgs args, Done done) {
        // The request is parsed before entering the gate, so a malformed one is answered without
        // waiting behind a writer.
        auto request = records::from_json_value<records::StrategyRequest>(args.as<nlohmann::json>("request"));
        if (!request) {
            done(commands::fail(request.error()));
            return;
        }
        // The closure owns the arguments, the request and done, because the body may run after
        // this handler has returned. It is mutable so that the request can be moved onward. The
        // unnamed Pass parameter keeps the reader's place until the body ends.
        handle->gate().read([handle, args = std::move(args), request = std::move(*request),
                             done = std::move(done)](ServiceGate::Pass) mutable {
            // A module that is missing or lies outside the workspace would only
            // fail at its first run, long after this answered success.
            if (auto checked = check_strategy_file(*handle, request.tbc_path); !checked) {
                done(commands::fail(checked.error()));
                return;
            }
            // The request is consumed here, so the file check above has to come first while
            // tbc_path is still filled.
            auto r = handle->executor().register_strategy(args.text("symbol"), args.text("timeframe"),
                                                          to_executor_request(std::move(request)));
            // Success carries no data, so the answer is a JSON null.
            done(r ? commands::ok_json(nullptr) : commands::fail(r.error()));
        });
    });

    ok &= d.bind_async("dsl_unregister_strategy", [handle](CallArgs args, Done done) {
        // A reader pass suffices here too: the gate's exclusive side is not used for changes to
        // the strategy registry.
        handle->gate().read([handle, args = std::move(args), done = std::move(done)](ServiceGate::Pass) {
            handle->executor().unregister_strategy(args.text("instanceId"));
            done(commands::ok_json(nullptr));
        });
    });

    ok &= d.bind_async("execute_strategy_with_params", [handle](CallArgs args, Done done) {
        handle->gate().read([handle, args = std::move(args), done = std::move(done)](ServiceGate::Pass) {
            executor::StrategyRequest request;
            request.tbc_path = args.text("tbcPath");
            request.instance_id = args.text("instanceId");
            request.parameters = args.as<nlohmann::json>("userParameters");
            // A missing argument and an explicit null have the same effect: display_settings stays
            // unset.
            if (args.has("userDisplaySettings")) {
                const auto& ds = args.as<nlohmann::json>("userDisplaySettings");
                if (!ds.is_null()) request.display_settings = ds;
            }
            const std::string& symbol = args.text("symbol");
            const std::string& timeframe = args.text("timeframe");
            // A refused registration is the caller's answer: running an
            // instance the registry does not hold would look like success.
            // Without one-minute candles the run fails at once: the instance
            // stays registered for the candles to come, but is not announced
            // as executed.
            const bool runnable = handle->executor().has_minute_candles(symbol);
            if (auto r = handle->executor().register_strategy(symbol, timeframe, request, runnable); !r) {
                done(commands::fail(r.error()));
                return;
            }
            // Registration comes before the run, with the same symbol, timeframe and request, so
            // both steps concern the same instance.
            auto state = handle->executor().run_strategy_on_timeframe(symbol, timeframe, request);
            if (!state) {
                done(commands::fail(state.error()));
                return;
            }
            // Invalid UTF-8 in the state is replaced by U+FFFD. With the default handler dump
            // would throw, and done would not be called.
            done(CommandResult(state->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
        });
    });

    ok &= d.bind_async("extract_indicator_metadata", [handle](CallArgs args, Done done) {
        const std::string reference = args.text("tbcPath");
        // Static, so the nested closure can use it without a capture.
        static constexpr std::string_view kBuiltin = "builtin::";
        // Other native spellings, such as "native::", do not match here. They take the gated path
        // below, where resolve recognises them.
        if (reference.starts_with(kBuiltin)) {
            // Built-in metadata needs no compiled file, so no engine lock.
            runtime::post_blocking([reference, done = std::move(done)] {
                // For example, "builtin::rsi.tbc" loses its prefix and then its suffix, leaving
                // "rsi" to look up.
                const std::string id = drop_tbc_suffix(reference.substr(kBuiltin.size()));
                const auto* native = indicators::find_native_indicator(indicators::native_indicator_registry(), id);
                if (native == nullptr) {
                    done(commands::fail(fmt::format("Failed to extract metadata: Built-in indicator metadata not found: {}", id)));
                    return;
                }
                done(commands::ok_json(records::indicator_metadata_to_json(native->metadata())));
            });
            return;
        }
        handle->gate().read([handle, reference, done = std::move(done)](ServiceGate::Pass) {
            auto meta = indicator_metadata(*handle, reference);
            done(meta ? commands::ok_json(*meta)
                      : commands::fail(fmt::format("Failed to extract metadata: {}", meta.error())));
        });
    });

    ok &= d.bind_async("extract_strategy_metadata", [handle](CallArgs args, Done done) {
        // The reference is copied out of args, so the closure does not need to keep the arguments
        // alive.
        handle->gate().read([handle, reference = args.text("tbcPath"), done = std::move(done)](ServiceGate::Pass) {
            auto meta = strategy_metadata(*handle, reference);
            done(meta ? commands::ok_json(*meta)
                      : commands::fail(fmt::format("Failed to extract strategy metadata: {}", meta.error())));
        });
    });

    ok &= d.bind_async("dsl_list_available_indicators", [handle](CallArgs, Done done) {
        // Runs beside a compilation: it reads no compiled file.
        runtime::post_blocking([handle, done = std::move(done)] {
            // The captured handle keeps the engine alive until the listing is done. The root is
            // asked for when the task runs, not when the command arrives.
            done(commands::ok_json(list_available_indicators(handle->workspace_root())));
        });
    });
    return ok;
}

}  // namespace zz::engine
