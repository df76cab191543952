#pragma once
// The strategy engine as the application holds it: the executor, the cache of
// decoded `.tbc` files, the resolution of module references inside the
// product folder, and the gate that keeps compilations apart from the runs
// and readers of compiled files.
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dsl/rustengine/executor/engine/engine.hpp"
#include "records/tbc.hpp"
#include "runtime/event_sink.hpp"

namespace zz::rustengine {
struct CompileCommandContext;
}

namespace zz::engine {

// Admits readers together and a writer alone, in arrival order: a reader that
// arrives while a writer waits queues behind it. Bodies run through the
// runner (the blocking pool by default) and hold their pass until they drop
// it; nothing blocks a thread while waiting for its turn.
class ServiceGate : public std::enable_shared_from_this<ServiceGate> {
public:
    using Pass = std::shared_ptr<void>;
    using Runner = std::function<void(std::function<void()>)>;
    static std::shared_ptr<ServiceGate> create(Runner runner = {});

    void read(std::function<void(Pass)> body);
    void write(std::function<void(Pass)> body);

private:
    explicit ServiceGate(Runner runner) : runner_(std::move(runner)) {}
    struct Waiter {
        bool writer;
        std::function<void(Pass)> body;
    };
    void enqueue(bool writer, std::function<void(Pass)> body);
    void release(bool writer);
    // Takes the admissible waiters off the queue; called with the mutex held.
    std::vector<Waiter> admit_locked();
    void start(std::vector<Waiter> admitted);

    Runner runner_;
    std::mutex mutex_;
    std::size_t readers_ = 0;
    bool writer_ = false;
    std::deque<Waiter> queue_;
};

// A module reference after resolution: a native id ("native::ID") or a file.
struct ResolvedModule {
    bool native = false;
    std::string native_id;               // the text after "native::"
    std::filesystem::path file;          // absolute, lexically normal
    std::filesystem::path base;          // the folder the file must stay beneath
    std::string key() const { return native ? "native::" + native_id : file.string(); }
};

// The product folder ("Zuzorir") that compiled files may live in: the parent
// of the workspace root.
std::filesystem::path product_folder(const std::filesystem::path& workspace_root);

// Trims the reference; "native::"/"native:\" and "builtin::"/"builtin:\" give
// a native id; "Documents/x" maps into the documents folder; anything else
// lies under the workspace root. Absolute paths outside the product folder
// and ".." steps are refused. A file reference must name an existing file,
// as given or with ".tbc" appended.
[[nodiscard]] std::expected<ResolvedModule, std::string> resolve_module_path(
    std::string_view reference, const std::expected<std::filesystem::path, std::string>& workspace_root);

// Reads a file no link can lead out of `base` (it must lie beneath it).
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> read_file_beneath(
    const std::filesystem::path& base, const std::filesystem::path& file);

// One decoded `.tbc` file.
struct CachedModule {
    records::TbcBytecode bytecode;
    std::string module_digest;  // lower-case hex SHA-256 of the module bytes
    std::shared_ptr<const executor::LoadedStrategy> strategy;
};

// Decoded files by resolved path, least recently used first out.
class TbcFileCache {
public:
    static constexpr std::size_t kCapacity = 200;
    explicit TbcFileCache(std::size_t capacity = kCapacity) : capacity_(capacity) {}
    std::shared_ptr<const CachedModule> find(const std::string& path);
    void insert(const std::string& path, std::shared_ptr<const CachedModule> module);
    void invalidate(const std::string& path);
    void clear();
    std::size_t size() const;

private:
    using Order = std::list<std::string>;
    struct Slot {
        std::shared_ptr<const CachedModule> module;
        Order::iterator at;
    };
    std::size_t capacity_;
    mutable std::mutex mutex_;
    Order order_;  // most recent first
    std::unordered_map<std::string, Slot> map_;
};

std::string sha256_hex(std::span<const std::uint8_t> bytes);

struct EngineServiceOptions {
    std::function<std::expected<std::filesystem::path, std::string>()> workspace_root;
    executor::EngineOptions engine;
    ServiceGate::Runner runner;  // where admitted bodies run (blocking pool when empty)
};

// What `AppState` holds as the strategy-engine handle.
class EngineHandle {
public:
    EngineHandle(EngineServiceOptions options, executor::M1Cache& candles,
                 market::SymbolMetadataRegistry& symbols);
    ~EngineHandle();
    EngineHandle(const EngineHandle&) = delete;
    EngineHandle& operator=(const EngineHandle&) = delete;

    ServiceGate& gate() { return *gate_; }
    executor::ExecutorEngine& executor() { return *executor_; }
    executor::M1Cache& candles() { return candles_; }
    TbcFileCache& modules() { return modules_; }
    std::expected<std::filesystem::path, std::string> workspace_root() const;
    [[nodiscard]] std::expected<ResolvedModule, std::string> resolve(std::string_view reference) const;

    // A compiled file through the cache (read and decoded on a miss).
    [[nodiscard]] std::expected<std::shared_ptr<const CachedModule>, std::string> load(std::string_view reference);
    // Drops the cached file of a reference (after a compilation rewrote it).
    void invalidate_module_caches(std::string_view reference);

    // The compiler the compile command uses (set by the application root).
    std::shared_ptr<rustengine::CompileCommandContext> compile_context;

private:
    EngineServiceOptions options_;
    executor::M1Cache& candles_;
    std::shared_ptr<ServiceGate> gate_;
    TbcFileCache modules_;
    std::unique_ptr<executor::ExecutorEngine> executor_;
};

// Stores the application handle the executors emit through, once the
// engine's current users let it (the setup step starts it).
void engine_background_task(const std::shared_ptr<EngineHandle>& handle, AppHandle app);

}  // namespace zz::engine
