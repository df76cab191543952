/*
 * Schedules engine work behind a reader/writer gate, turns module references into files and caches
 * decoded modules. A load resolves its reference, looks in the cache and, on a miss, reads,
 * decodes, decrypts and decodes again before inserting the result. The executor reaches this path
 * through the loader set in the handle's constructor. Gate and cache have separate mutexes,
 * neither held while a file is decoded. A cache hit does not look at the file's contents, so a
 * changed file needs its entry invalidated.
 */
#include "dsl/rustengine/executor/service/engine_service.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/beneath.hpp"
#include "base/os_error.hpp"
#include "data/paths/user_dirs.hpp"
#include "dsl/rustengine/tbc_container.hpp"
#include "runtime/runtime.hpp"

namespace zz::engine {
namespace fs = std::filesystem;

// --- Gate -------------------------------------------------------------------

std::shared_ptr<ServiceGate> ServiceGate::create(Runner runner) {
    // Without a runner of its own, the gate sends bodies to the blocking pool, so waiting for the
    // gate occupies no thread.
    if (!runner) runner = [](std::function<void()> f) { runtime::post_blocking(std::move(f)); };
    // The gate must be owned by a shared_ptr because start calls shared_from_this.
    return std::shared_ptr<ServiceGate>(new ServiceGate(std::move(runner)));
}

void ServiceGate::read(std::function<void(Pass)> body) { enqueue(false, std::move(body)); }
void ServiceGate::write(std::function<void(Pass)> body) { enqueue(true, std::move(body)); }

void ServiceGate::enqueue(bool writer, std::function<void(Pass)> body) {
    std::vector<Waiter> admitted;
    {
        std::lock_guard lock(mutex_);
        queue_.push_back({writer, std::move(body)});
        admitted = admit_locked();
    }
    // Bodies start after the mutex is released. A runner that calls them inline can reach release,
    // which locks the same mutex again.
    start(std::move(admitted));
}

// Admits waiters from the front of the queue in arrival order; the caller must hold the mutex.
// With reader, reader, writer, reader queued on an idle gate, the first two start together. The
// writer waits for both to finish, and the last reader waits behind it, so a stream of readers
// cannot starve a writer.
std::vector<ServiceGate::Waiter> ServiceGate::admit_locked() {
    std::vector<Waiter> out;
    while (!queue_.empty() && !writer_) {
        if (queue_.front().writer) {
            if (readers_ != 0) break;
            writer_ = true;
        } else {
            ++readers_;
        }
        out.push_back(std::move(queue_.front()));
        queue_.pop_front();
        // An admitted writer is alone, so nothing behind it may start.
        if (writer_) break;
    }
    return out;
}

void ServiceGate::release(bool writer) {
    std::vector<Waiter> admitted;
    {
        std::lock_guard lock(mutex_);
        if (writer) writer_ = false;
        else --readers_;
        admitted = admit_locked();
    }
    start(std::move(admitted));
}

void ServiceGate::start(std::vector<Waiter> admitted) {
    for (auto& w : admitted) {
        // The deleter below holds this pointer, so the gate outlives its outstanding passes.
        auto self = shared_from_this();
        const bool writer = w.writer;
        // The pass releases the gate when its last holder drops it, also when
        // the body never ran.
        Pass pass(static_cast<void*>(this), [self, writer](void*) { self->release(writer); });
        runner_([body = std::move(w.body), pass = std::move(pass)]() mutable {
            // Moved out of the closure so that the pass ends with the body, even if the runner
            // keeps the closure longer. A body may store its pass to hold the gate beyond its own
            // return.
            auto held = std::move(pass);
            body(std::move(held));
        });
    }
}

// --- Module references --------------------------------------------------------

namespace {

// Compares whole components, so "/a/bc" is not inside "/a/b", although the text begins the same. A
// path equal to the root counts as inside.
bool inside(const fs::path& root, const fs::path& p) {
    auto r = root.begin(), re = root.end();
    auto q = p.begin(), qe = p.end();
    for (; r != re; ++r, ++q) {
        if (r->empty()) continue;  // trailing separator of the root
        if (q == qe || *q != *r) return false;
    }
    return true;
}

std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\r\n\f\v");
    return s.substr(first, last - first + 1);
}

// Works on the text alone: it neither touches the disk nor follows symbolic links.
fs::path normal(const fs::path& p) {
    fs::path n = p.lexically_normal();
    if (n.has_relative_path() && n.filename().empty()) n = n.parent_path();  // "a/b/" -> "a/b"
    return n;
}

// Falls back to Documents under HOME; an unset or empty HOME yields no folder.
std::optional<fs::path> documents_folder() {
    if (auto d = data::documents_dir()) return d;
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return std::nullopt;
    return fs::path(home) / "Documents";
}

}  // namespace

// The parent of the workspace: "/d/app/ws/" gives "/d/app". Normalising first matters, because the
// parent of a path with a trailing separator is the same folder without it.
fs::path product_folder(const fs::path& workspace_root) { return normal(workspace_root).parent_path(); }

std::expected<ResolvedModule, std::string> resolve_module_path(
    std::string_view reference, const std::expected<fs::path, std::string>& workspace_root) {
    const std::string_view ref = trim(reference);
    // Native references are settled before the workspace is consulted, so they resolve even when
    // there is no root.
    for (std::string_view prefix : {"native::", "native:\\", "builtin::", "builtin:\\"})
        if (ref.starts_with(prefix)) {
            ResolvedModule r;
            r.native = true;
            r.native_id = std::string(ref.substr(prefix.size()));
            return r;
        }
    if (!workspace_root) return std::unexpected(fmt::format("Failed to initialize filesystem: {}", workspace_root.error()));
    const fs::path root = normal(*workspace_root);
    const fs::path base = product_folder(root);
    const fs::path given{std::string(ref)};
    // This test must precede normalisation, which would fold "a/../b" into "b" and hide the step
    // upward.
    for (const auto& part : given)
        if (part == "..") return std::unexpected(fmt::format("Path is outside the workspace: {}", ref));

    fs::path candidate;
    constexpr std::string_view kDocuments = "Documents/";
    if (ref.starts_with(kDocuments)) {
        auto docs = documents_folder();
        if (!docs) return std::unexpected(std::string("Could not find Documents directory"));
        candidate = *docs / fs::path(std::string(ref.substr(kDocuments.size())));
    } else if (given.is_absolute()) {
        candidate = given;
    } else {
        candidate = root / given;
    }
    candidate = normal(candidate);
    // The limit is the workspace's parent, not the workspace. With root "/d/app/ws",
    // "/d/app/other/x.tbc" is accepted, while "/d/app" itself and "/d/x.tbc" are refused.
    if (!inside(base, candidate) || candidate == base)
        return std::unexpected(fmt::format("Path is outside the workspace: {}", ref));

    std::error_code ec;
    ResolvedModule r;
    r.base = base;
    // The error_code overload reports a failed lookup as false instead of throwing, so it ends as
    // a file not found.
    if (fs::exists(candidate, ec)) {
        r.file = candidate;
        return r;
    }
    if (candidate.extension() != ".tbc") {
        fs::path with = candidate;
        // Appends instead of replacing an extension: "my.v2" is tried as "my.v2.tbc". The name as
        // written has been tried first and wins if both exist.
        with += ".tbc";
        if (fs::exists(with, ec)) {
            r.file = with;
            return r;
        }
    }
    return std::unexpected(fmt::format("TBC file not found: {}", ref));
}

std::expected<std::vector<std::uint8_t>, std::string> read_file_beneath(const fs::path& base, const fs::path& file) {
    int err = 0;
    auto bytes = rustengine::read_tbc_file_beneath(base, file, &err);
    // EXDEV marks a path that leaves the base while being opened. It gets the same wording as the
    // check in resolve_module_path, and check_strategy_file recognises that wording.
    if (!bytes && err == EXDEV) return std::unexpected(fmt::format("Path is outside the workspace: {}", file.string()));
    return bytes;
}

// --- Decoded-file cache -------------------------------------------------------

std::shared_ptr<const CachedModule> TbcFileCache::find(const std::string& path) {
    std::lock_guard lock(mutex_);
    auto it = map_.find(path);
    if (it == map_.end()) return nullptr;
    // Moves the entry to the front as the most recently used. Splicing relinks the node, so the
    // iterator stored in the slot stays valid.
    order_.splice(order_.begin(), order_, it->second.at);
    return it->second.module;
}

void TbcFileCache::insert(const std::string& path, std::shared_ptr<const CachedModule> module) {
    std::lock_guard lock(mutex_);
    if (auto it = map_.find(path); it != map_.end()) {
        it->second.module = std::move(module);
        order_.splice(order_.begin(), order_, it->second.at);
        return;
    }
    // Evicts the least recently used entry before adding the new one. The map entry goes first,
    // because its key is read from the list node that pop_back destroys.
    if (map_.size() >= capacity_ && !order_.empty()) {
        map_.erase(order_.back());
        order_.pop_back();
    }
    order_.push_front(path);
    map_.emplace(path, Slot{std::move(module), order_.begin()});
}

void TbcFileCache::invalidate(const std::string& path) {
    std::lock_guard lock(mutex_);
    auto it = map_.find(path);
    if (it == map_.end()) return;
    // The list node is erased first, while the map entry that holds its iterator still exists.
    order_.erase(it->second.at);
    map_.erase(it);
}

void TbcFileCache::clear() {
    std::lock_guard lock(mutex_);
    map_.clear();
    order_.clear();
}

std::size_t TbcFileCache::size() const {
    std::lock_guard lock(mutex_);
    return map_.size();
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
    std::string out;
    out.reserve(len * 2);
    // Two digits per byte, with a leading zero where needed: the 32 bytes of SHA-256 give 64
    // characters.
    for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
}

// --- Engine handle --------------------------------------------------------------

EngineHandle::EngineHandle(EngineServiceOptions options, executor::M1Cache& candles,
                           market::SymbolMetadataRegistry& symbols)
    : options_(std::move(options)), candles_(candles), gate_(ServiceGate::create(options_.runner)) {
    executor_ = std::make_unique<executor::ExecutorEngine>(options_.engine, candles, symbols);
    executor_->set_loader(
        [this](std::string_view path) -> std::expected<std::shared_ptr<const executor::LoadedStrategy>, std::string> {
            // The loader captures this, so the handle must stay at its address while the executor
            // can call it.
            auto module = load(path);
            if (!module) return std::unexpected(module.error());
            // Shares ownership of the strategy, so a running one survives its module's eviction
            // from the cache.
            return (*module)->strategy;
        });
}

EngineHandle::~EngineHandle() = default;

std::expected<fs::path, std::string> EngineHandle::workspace_root() const {
    if (!options_.workspace_root) return std::unexpected(std::string("no workspace root"));
    return options_.workspace_root();
}

std::expected<ResolvedModule, std::string> EngineHandle::resolve(std::string_view reference) const {
    return resolve_module_path(reference, workspace_root());
}

// Readers may load at the same time. Two that miss on one key both decode the file, and the later
// insert replaces the earlier module, whose holders keep it through their own pointers.
std::expected<std::shared_ptr<const CachedModule>, std::string> EngineHandle::load(std::string_view reference) {
    auto resolved = resolve(reference);
    if (!resolved) return std::unexpected(resolved.error());
    if (resolved->native)
        return std::unexpected(fmt::format("Failed to read TBC: {} is a built-in indicator, not a file", reference));
    const std::string key = resolved->key();
    if (auto hit = modules_.find(key)) return hit;

    auto bytes = read_file_beneath(resolved->base, resolved->file);
    if (!bytes) return std::unexpected(fmt::format("Failed to read TBC: {}", bytes.error()));
    auto file = records::decode_secure_tbc_file(*bytes);
    if (!file) return std::unexpected(fmt::format("Failed to parse SecureTBC: {}", file.error().message));
    auto plain = rustengine::read_secure_tbc(rustengine::ContainerKeys{}, *file);
    if (!plain) return std::unexpected(fmt::format("Failed to decrypt TBC: {}", plain.error().display()));
    auto bytecode = records::decode_tbc_bytecode(*plain);
    if (!bytecode) return std::unexpected(fmt::format("Failed to decode TBC: {}", bytecode.error().message));

    auto module = std::make_shared<CachedModule>();
    // The digest covers the WebAssembly bytes alone, so files that differ just in metadata share
    // it.
    module->module_digest = sha256_hex(bytecode->wasm_bytes);
    auto strategy = std::make_shared<executor::LoadedStrategy>();
    const records::ModuleMetadata::variant& meta = bytecode->metadata;
    if (const auto* s = std::get_if<records::module_metadata::Strategy>(&meta)) strategy->metadata = s->metadata;
    else strategy->is_strategy = false;
    strategy->wasm = bytecode->wasm_bytes;
    module->strategy = std::move(strategy);
    // This move must come last: the digest, the metadata reference and the copied wasm bytes above
    // all read from bytecode.
    module->bytecode = std::move(*bytecode);
    std::shared_ptr<const CachedModule> shared = std::move(module);
    modules_.insert(key, shared);
    return shared;
}

void EngineHandle::invalidate_module_caches(std::string_view reference) {
    const fs::path given{std::string(reference)};
    // An absolute path is dropped by its normalised text without a disk lookup, so this also works
    // after the file was deleted. Other references go through resolve, which needs the file to
    // exist.
    if (given.is_absolute()) {
        modules_.invalidate(normal(given).string());
        return;
    }
    if (auto r = resolve(reference); r && !r->native) modules_.invalidate(r->key());
}

void engine_background_task(const std::shared_ptr<EngineHandle>& handle, AppHandle app) {
    // Setting the app handle takes a reader pass, so it waits for a writer that is running or
    // queued ahead.
    handle->gate().read([handle, app = std::move(app)](ServiceGate::Pass) mutable {
        handle->executor().set_app_handle(std::move(app));
    });
}

}  // namespace zz::engine
