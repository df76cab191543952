/*
 * Converts the trade manager's positions into the position store's records and into a compact byte
 * record. The encoder first cuts its four texts to what a one-byte length can express, sizes the
 * buffer exactly from the results, then writes the fields in a fixed order through an unchecked
 * cursor. A change to the fields must therefore change the size calculation too.
 */
#include "account/protocol/position_record.hpp"

#include <cstring>

namespace zz::protocol {

std::string_view utf8_prefix(std::string_view text, std::size_t max) {
    if (text.size() <= max) return text;
    // `text[n]` is the first byte left out, and it exists because the text is longer than `max`.
    // For "aé" (61 c3 a9) and a `max` of 2, a9 is a continuation byte, so `n` drops to 1 and "a"
    // remains.
    std::size_t n = max;
    // Back off over continuation bytes so that the cut falls before a lead byte.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return text.substr(0, n);
}

records::OpenPosition to_open_position(const PositionRecord& p) {
    records::OpenPosition r;
    r.position_id = p.position_id;
    r.symbol = p.symbol;
    r.provider = p.provider;
    // Any side other than 0 becomes 1, whereas `encode_position_record` writes the byte as it is.
    r.side = p.side == 0 ? 0 : 1;
    r.volume = p.volume;
    r.entry_price = p.entry_price;
    r.current_price = p.current_price;
    r.unrealized_pnl = p.unrealized_pnl;
    r.margin = p.margin;
    r.swap = p.swap;
    r.commission = p.commission;
    r.opened_at = p.opened_at;
    r.stop_loss = p.stop_loss;
    r.take_profit = p.take_profit;
    r.comment = p.comment;
    return r;
}

std::vector<records::OpenPosition> to_open_positions(std::vector<PositionRecord> positions) {
    std::vector<records::OpenPosition> out;
    out.reserve(positions.size());
    for (const auto& p : positions) out.push_back(to_open_position(p));
    return out;
}

namespace {

// A write cursor without a bounds check; the caller has to provide room for everything it writes.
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
        // The length fits one byte only because callers cut their texts to 255 bytes beforehand.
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
    // An absent comment and an empty one both end up as a single zero length byte.
    const std::string_view comment = utf8_prefix(pos.comment ? *pos.comment : std::string_view{}, 255);
    // 86 is the fixed part: one type byte, one side byte, four text length bytes and ten 8-byte
    // numbers (1 + 1 + 4 + 80).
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
