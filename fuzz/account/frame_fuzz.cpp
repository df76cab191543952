// Feeds arbitrary bytes to the frame decoder in chunks whose sizes the input
// picks. Every step either needs more bytes, yields a message whose frame
// decodes to the same message again, or fails with a text and stays failed.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "account/protocol/frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zz::protocol;
    if (size == 0) return 0;
    const std::size_t chunk = 1 + data[0] % 64;
    FrameDecoder d;
    bool failed = false;
    for (std::size_t at = 1; at < size && !failed; at += chunk) {
        const std::size_t n = at + chunk <= size ? chunk : size - at;
        d.feed(std::span<const std::uint8_t>(data + at, n));
        for (;;) {
            auto step = d.next();
            if (std::holds_alternative<FrameDecoder::NeedMore>(step)) break;
            if (auto* e = std::get_if<std::string>(&step)) {
                if (e->empty()) std::abort();
                failed = true;
                if (!std::holds_alternative<std::string>(d.next())) std::abort();
                break;
            }
            const auto& m = std::get<BinaryMessage>(step);
            const auto frame = encode_binary_frame(m);
            FrameDecoder again;
            again.feed(frame);
            auto back = again.next();
            if (!std::holds_alternative<BinaryMessage>(back)) std::abort();
            if (encode_binary_frame(std::get<BinaryMessage>(back)) != frame) std::abort();
        }
    }
    if (!failed) (void)d.end_of_stream();
    return 0;
}
