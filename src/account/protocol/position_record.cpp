#include "account/protocol/position_record.hpp"

#include <cstring>

namespace zz::protocol {

std::string_view utf8_prefix(std::string_view text, std::size_t max) {
    if (text.size() <= max) return text;
    std::size_t n = max;
    // Back off over continuation bytes so that the cut falls before a lead byte.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return text.substr(0, n);
}

namespace {

struct Out {
    std::uint8_t* p;
    void byte(std::uint8_t b) { *p++ = b; }
    template <class N>
    void num(N v) {
        // Little-endian on the only targets we build for.
        std::memcpy(p, &v, sizeof v);
        p += sizeof v;
    }
    void text(std::string_view t) {
        byte(static_cast<std::uint8_t>(t.size()));
        if (!t.empty()) std::memcpy(p, t.data(), t.size());
        p += t.size();
    }
};

}  // namespace

std::vector<std::uint8_t> encode_position_record(const PositionRecord& pos) {
    const std::string_view id = utf8_prefix(pos.position_id, 255);
    const std::string_view symbol = utf8_prefix(pos.symbol, 255);
    const std::string_view provider = utf8_prefix(pos.provider, 255);
    const std::string_view comment = utf8_prefix(pos.comment ? *pos.comment : std::string_view{}, 255);
    std::vector<std::uint8_t> buf(86 + id.size() + symbol.size() + provider.size() + comment.size());
    Out o{buf.data()};
    o.byte(kPositionRecordType);
    o.text(id);
    o.text(symbol);
    o.byte(pos.side);
    o.num(pos.volume);
    o.num(pos.entry_price);
    o.num(pos.opened_at);
    o.text(provider);
    o.num(pos.unrealized_pnl);
    o.num(pos.current_price);
    o.num(pos.stop_loss.value_or(0.0));
    o.num(pos.take_profit.value_or(0.0));
    o.num(pos.margin);
    o.num(pos.swap);
    o.num(pos.commission);
    o.text(comment);
    return buf;
}

}  // namespace zz::protocol
