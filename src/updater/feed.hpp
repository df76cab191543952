#pragma once
// The update feed: which version it offers ("latest.json": version, download
// address, signature) and the download of that version's file, whose
// signature is checked before the bytes are handed out.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "updater/minisign.hpp"

namespace zz::updater {

struct Offer {
    std::string version;
    std::string url;
    std::string signature;  // the ".minisig" text
    // The feed's latest is the version this program is: nothing to download,
    // but the checks can tell the trader the program is the latest.
    bool current = false;
};

struct Downloaded {
    std::string bytes;
    std::string signature;  // the checked ".minisig" text, kept beside the file
};

// A piece of `n` bytes arrived; `total` is the announced length, if any.
using ChunkFn = std::function<void(std::uint64_t n, std::optional<std::uint64_t> total)>;
using FinishFn = std::function<void()>;

class UpdateFeed {
public:
    virtual ~UpdateFeed() = default;
    // The update offered to this program (a version newer than its own, or
    // its own marked `current`), or none.
    virtual std::expected<std::optional<Offer>, std::string> check() = 0;
    virtual std::expected<Downloaded, std::string> download(const Offer& offer, const ChunkFn& on_chunk,
                                                            const FinishFn& on_finish) = 0;
    // Whether `signature` is a good signature of `data` by the feed's key.
    virtual std::expected<void, std::string> verify(std::string_view signature, std::string_view data) const = 0;
};

struct FeedSettings {
    std::string url;             // https only
    std::string public_key;      // minisign public key (see parse_public_key)
    std::string extra_ca_file;   // PEM, trusted beside the system's store
    std::string own_version;
    std::chrono::seconds connect_timeout{15};
    std::chrono::seconds stall_timeout{30};     // no byte for this long ends a transfer
    std::uint64_t max_download = 512ull << 20;
};

// The feed over HTTPS (libcurl): peers verified, https redirects only, size
// caps, connect and stall limits. Fails when the key cannot be read.
std::expected<std::shared_ptr<UpdateFeed>, std::string> make_https_feed(FeedSettings settings);

// A semantic version "MAJOR.MINOR.PATCH[-pre][+build]" of [0-9A-Za-z.+-].
bool is_valid_version(std::string_view v);
// <0, 0, >0 as a is older than, as old as, newer than b (semantic precedence).
int compare_versions(std::string_view a, std::string_view b);

// The offer of a feed document, none when it offers an older version than
// `own_version` (that version itself is offered as `current`); invalid
// documents and versions are errors.
std::expected<std::optional<Offer>, std::string> read_feed_document(std::string_view text,
                                                                    std::string_view own_version);

}  // namespace zz::updater
