#pragma once
// The positional binary record encoding shared by compiled-module files, the
// trade-history store and the broker protocol.
//
// A value is written without names, marks or padding: every field in declared
// order, numbers little-endian at full width, texts, byte strings, lists and
// maps behind a 64-bit count, an optional behind one tag byte, an enumeration
// as a 32-bit variant index followed by the variant's content. Encoder and
// decoder are derived from the Boost.Describe declaration of each record.
//
// Supported kinds: bool, fixed-width integers, float/double, std::string,
// std::vector / std::set / std::map / std::unordered_map, std::array,
// std::pair / std::tuple, std::optional, described enums (plain
// enumerations), std::variant or a named type derived from it (enumerations
// whose variants carry data), std::monostate, and described structs. A type
// that needs a hand-written layout specialises `BinaryLayout<T>` with
// `size`, `write` and `read` (see below); that specialisation wins.

#include <boost/describe.hpp>
#include <boost/mp11.hpp>

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace zz::records {

// The one error a decode can end in; `message` is the full text.
struct RecordDecodeError {
    std::string message;
    bool operator==(const RecordDecodeError&) const = default;
};

namespace binary {

// No list reserves more than this many bytes ahead of the data it has read.
inline constexpr std::size_t kMaxReserveBytes = 1u << 20;

// Error texts, one per failure kind.
RecordDecodeError unexpected_end_error();          // fixed-width value, count, tag or index
RecordDecodeError counted_unexpected_end_error();  // the bytes of a text
RecordDecodeError bool_error(std::uint8_t byte);
RecordDecodeError tag_error(std::uint8_t byte);
RecordDecodeError variant_error(std::uint32_t index, std::size_t variant_count);
// Never produced by this encoding (the field count is not in the data); kept for
// readers of other forms that hand a record fewer fields than it declares.
RecordDecodeError length_error(std::size_t fields_read, std::string_view description);

// Checks `text` as UTF-8; returns the full error text on failure.
std::optional<RecordDecodeError> check_utf8(std::string_view text);

// Write cursor over a buffer already sized by the size pass.
class Writer {
public:
    explicit Writer(std::uint8_t* out) : out_(out) {}
    void bytes(const void* data, std::size_t n) {
        if (n != 0) std::memcpy(out_, data, n);
        out_ += n;
    }
    template <class N>
    void number(N value) {
        static_assert(std::is_arithmetic_v<N>);
        if constexpr (std::endian::native == std::endian::big && sizeof(N) > 1) {
            std::uint8_t raw[sizeof(N)];
            std::memcpy(raw, &value, sizeof(N));
            for (std::size_t i = 0; i < sizeof(N); ++i) out_[i] = raw[sizeof(N) - 1 - i];
            out_ += sizeof(N);
        } else {
            bytes(&value, sizeof(N));
        }
    }
    void count(std::size_t n) { number(static_cast<std::uint64_t>(n)); }
    std::uint8_t* position() const { return out_; }

private:
    std::uint8_t* out_;
};

// Read cursor: the next unread byte and how many remain. A failed read records
// its error and returns false; the caller stops at once.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> data)
        : cur_(data.data()), left_(data.size()) {}

    std::size_t remaining() const { return left_; }
    const std::uint8_t* position() const { return cur_; }
    bool failed() const { return error_.has_value(); }
    const std::optional<RecordDecodeError>& error() const { return error_; }
    RecordDecodeError take_error() { return std::move(*error_); }

    bool fail(RecordDecodeError e) {
        if (!error_) error_ = std::move(e);
        return false;
    }
    // Takes n raw bytes (fixed-width rules).
    bool bytes(void* out, std::size_t n) {
        if (left_ < n) return fail(unexpected_end_error());
        if (n != 0) std::memcpy(out, cur_, n);
        cur_ += n;
        left_ -= n;
        return true;
    }
    template <class N>
    bool number(N& out) {
        static_assert(std::is_arithmetic_v<N>);
        if (left_ < sizeof(N)) return fail(unexpected_end_error());
        if constexpr (std::endian::native == std::endian::big && sizeof(N) > 1) {
            std::uint8_t raw[sizeof(N)];
            for (std::size_t i = 0; i < sizeof(N); ++i) raw[i] = cur_[sizeof(N) - 1 - i];
            std::memcpy(&out, raw, sizeof(N));
        } else {
            std::memcpy(&out, cur_, sizeof(N));
        }
        cur_ += sizeof(N);
        left_ -= sizeof(N);
        return true;
    }
    bool count(std::uint64_t& n) { return number(n); }
    // Consumes n bytes that the caller has checked are there.
    const std::uint8_t* advance(std::size_t n) {
        const std::uint8_t* p = cur_;
        cur_ += n;
        left_ -= n;
        return p;
    }

private:
    const std::uint8_t* cur_;
    std::size_t left_;
    std::optional<RecordDecodeError> error_;
};

// Hand-written layouts: specialise with
//   static std::size_t size(const T&);
//   static void write(Writer&, const T&);
//   static bool read(Reader&, T&);
template <class T>
struct BinaryLayout;

namespace detail {

template <class... Ts>
std::variant<Ts...> variant_base_of(const std::variant<Ts...>&);

template <class T>
struct IsStdArray : std::false_type {};
template <class T, std::size_t N>
struct IsStdArray<std::array<T, N>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsSet : std::false_type {};
template <class T, class C, class A>
struct IsSet<std::set<T, C, A>> : std::true_type {};

template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsTupleLike : std::false_type {};
template <class A, class B>
struct IsTupleLike<std::pair<A, B>> : std::true_type {};
template <class... Ts>
struct IsTupleLike<std::tuple<Ts...>> : std::true_type {};

}  // namespace detail

template <class T>
concept HasBinaryLayout = requires(const T& c, T& m, Writer& w, Reader& r) {
    { BinaryLayout<T>::size(c) } -> std::convertible_to<std::size_t>;
    BinaryLayout<T>::write(w, c);
    { BinaryLayout<T>::read(r, m) } -> std::convertible_to<bool>;
};

// A std::variant, or a named type derived from one.
template <class T>
concept VariantLike = requires(const T& t) { detail::variant_base_of(t); };
template <class T>
using variant_base_t = decltype(detail::variant_base_of(std::declval<const T&>()));

template <class T>
concept DescribedStruct = boost::describe::has_describe_members<T>::value;
template <class T>
concept DescribedEnum = std::is_enum_v<T> && boost::describe::has_describe_enumerators<T>::value;

template <class T>
using struct_members_t = boost::describe::describe_members<T, boost::describe::mod_public>;

// Position of an enumerator in its declaration list (the wire index).
template <DescribedEnum E>
constexpr std::uint32_t enum_index(E value) {
    std::uint32_t index = 0, found = 0;
    boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto D) {
        if (D.value == value) found = index;
        ++index;
    });
    return found;
}
template <DescribedEnum E>
inline constexpr std::size_t enum_count_v =
    boost::mp11::mp_size<boost::describe::describe_enumerators<E>>::value;

// ---- size pass -------------------------------------------------------------

template <class T>
std::size_t encoded_size(const T& value);

namespace detail {
template <class T>
std::size_t sequence_size(const T& seq) {
    using E = typename T::value_type;
    std::size_t n = 8;
    if constexpr (std::is_arithmetic_v<E> && !std::is_same_v<E, bool>) {
        n += seq.size() * sizeof(E);
    } else {
        for (const auto& e : seq) n += encoded_size(e);
    }
    return n;
}
}  // namespace detail

template <class T>
std::size_t encoded_size(const T& value) {
    if constexpr (HasBinaryLayout<T>) {
        return BinaryLayout<T>::size(value);
    } else if constexpr (std::is_same_v<T, bool>) {
        return 1;
    } else if constexpr (std::is_arithmetic_v<T>) {
        return sizeof(T);
    } else if constexpr (DescribedEnum<T>) {
        return 4;
    } else if constexpr (std::is_same_v<T, std::string>) {
        return 8 + value.size();
    } else if constexpr (detail::IsVector<T>::value || detail::IsSet<T>::value) {
        return detail::sequence_size(value);
    } else if constexpr (detail::IsMap<T>::value) {
        std::size_t n = 8;
        for (const auto& [k, v] : value) n += encoded_size(k) + encoded_size(v);
        return n;
    } else if constexpr (detail::IsStdArray<T>::value) {
        std::size_t n = 0;
        for (const auto& e : value) n += encoded_size(e);
        return n;
    } else if constexpr (detail::IsTupleLike<T>::value) {
        return std::apply([](const auto&... e) { return (std::size_t{0} + ... + encoded_size(e)); },
                          value);
    } else if constexpr (detail::IsOptional<T>::value) {
        return value ? 1 + encoded_size(*value) : 1;
    } else if constexpr (std::is_same_v<T, std::monostate>) {
        return 0;
    } else if constexpr (VariantLike<T>) {
        const variant_base_t<T>& v = value;
        return 4 + std::visit([](const auto& alt) { return encoded_size(alt); }, v);
    } else if constexpr (DescribedStruct<T>) {
        std::size_t n = 0;
        boost::mp11::mp_for_each<struct_members_t<T>>(
            [&](auto D) { n += encoded_size(value.*D.pointer); });
        return n;
    } else {
        static_assert(sizeof(T) == 0, "type has no binary encoding");
    }
}

// ---- write pass ------------------------------------------------------------

template <class T>
void write_value(Writer& w, const T& value) {
    if constexpr (HasBinaryLayout<T>) {
        BinaryLayout<T>::write(w, value);
    } else if constexpr (std::is_same_v<T, bool>) {
        w.number(static_cast<std::uint8_t>(value ? 1 : 0));
    } else if constexpr (std::is_arithmetic_v<T>) {
        w.number(value);
    } else if constexpr (DescribedEnum<T>) {
        w.number(enum_index(value));
    } else if constexpr (std::is_same_v<T, std::string>) {
        w.count(value.size());
        w.bytes(value.data(), value.size());
    } else if constexpr (detail::IsVector<T>::value || detail::IsSet<T>::value) {
        using E = typename T::value_type;
        w.count(value.size());
        if constexpr (detail::IsVector<T>::value && std::is_arithmetic_v<E> &&
                      !std::is_same_v<E, bool> && std::endian::native == std::endian::little) {
            w.bytes(value.data(), value.size() * sizeof(E));
        } else {
            for (const auto& e : value) write_value(w, e);
        }
    } else if constexpr (detail::IsMap<T>::value) {
        w.count(value.size());
        for (const auto& [k, v] : value) {
            write_value(w, k);
            write_value(w, v);
        }
    } else if constexpr (detail::IsStdArray<T>::value) {
        for (const auto& e : value) write_value(w, e);
    } else if constexpr (detail::IsTupleLike<T>::value) {
        std::apply([&](const auto&... e) { (write_value(w, e), ...); }, value);
    } else if constexpr (detail::IsOptional<T>::value) {
        if (value) {
            w.number(std::uint8_t{1});
            write_value(w, *value);
        } else {
            w.number(std::uint8_t{0});
        }
    } else if constexpr (std::is_same_v<T, std::monostate>) {
    } else if constexpr (VariantLike<T>) {
        const variant_base_t<T>& v = value;
        w.number(static_cast<std::uint32_t>(v.index()));
        std::visit([&](const auto& alt) { write_value(w, alt); }, v);
    } else if constexpr (DescribedStruct<T>) {
        boost::mp11::mp_for_each<struct_members_t<T>>(
            [&](auto D) { write_value(w, value.*D.pointer); });
    } else {
        static_assert(sizeof(T) == 0, "type has no binary encoding");
    }
}

// ---- read pass -------------------------------------------------------------

template <class T>
bool read_value(Reader& r, T& out);

namespace detail {
template <class E>
std::size_t reserve_limit(std::uint64_t n) {
    constexpr std::size_t per = kMaxReserveBytes / (sizeof(E) == 0 ? 1 : sizeof(E));
    constexpr std::size_t cap = per == 0 ? 1 : per;
    return n < cap ? static_cast<std::size_t>(n) : cap;
}
}  // namespace detail

template <class T>
bool read_value(Reader& r, T& out) {
    if constexpr (HasBinaryLayout<T>) {
        return BinaryLayout<T>::read(r, out);
    } else if constexpr (std::is_same_v<T, bool>) {
        std::uint8_t b = 0;
        if (!r.number(b)) return false;
        if (b > 1) return r.fail(bool_error(b));
        out = b == 1;
        return true;
    } else if constexpr (std::is_arithmetic_v<T>) {
        return r.number(out);
    } else if constexpr (DescribedEnum<T>) {
        std::uint32_t index = 0;
        if (!r.number(index)) return false;
        constexpr std::size_t count = enum_count_v<T>;
        if (index >= count) return r.fail(variant_error(index, count));
        std::uint32_t i = 0;
        boost::mp11::mp_for_each<boost::describe::describe_enumerators<T>>([&](auto D) {
            if (i++ == index) out = D.value;
        });
        return true;
    } else if constexpr (std::is_same_v<T, std::string>) {
        std::uint64_t n = 0;
        if (!r.count(n)) return false;
        if (n > r.remaining()) return r.fail(counted_unexpected_end_error());
        const auto* p = r.advance(static_cast<std::size_t>(n));
        std::string_view text(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
        if (auto e = check_utf8(text)) return r.fail(std::move(*e));
        out.assign(text);
        return true;
    } else if constexpr (detail::IsVector<T>::value) {
        using E = typename T::value_type;
        std::uint64_t n = 0;
        if (!r.count(n)) return false;
        out.clear();
        if constexpr (std::is_same_v<E, std::uint8_t> || std::is_same_v<E, std::int8_t>) {
            // A byte string is read as single bytes, so a count beyond the data
            // is a fixed-width end; checking up front gives the same result.
            if (n > r.remaining()) return r.fail(unexpected_end_error());
            const auto* p = r.advance(static_cast<std::size_t>(n));
            out.assign(p, p + n);
            return true;
        } else {
            out.reserve(detail::reserve_limit<E>(n));
            for (std::uint64_t i = 0; i < n; ++i) {
                if (!read_value(r, out.emplace_back())) return false;
            }
            return true;
        }
    } else if constexpr (detail::IsSet<T>::value) {
        std::uint64_t n = 0;
        if (!r.count(n)) return false;
        out.clear();
        for (std::uint64_t i = 0; i < n; ++i) {
            typename T::value_type e{};
            if (!read_value(r, e)) return false;
            out.insert(std::move(e));
        }
        return true;
    } else if constexpr (detail::IsMap<T>::value) {
        std::uint64_t n = 0;
        if (!r.count(n)) return false;
        out.clear();
        for (std::uint64_t i = 0; i < n; ++i) {
            typename T::key_type k{};
            typename T::mapped_type v{};
            if (!read_value(r, k) || !read_value(r, v)) return false;
            out.insert_or_assign(std::move(k), std::move(v));
        }
        return true;
    } else if constexpr (detail::IsStdArray<T>::value) {
        for (auto& e : out) {
            if (!read_value(r, e)) return false;
        }
        return true;
    } else if constexpr (detail::IsTupleLike<T>::value) {
        return std::apply([&](auto&... e) { return (read_value(r, e) && ...); }, out);
    } else if constexpr (detail::IsOptional<T>::value) {
        std::uint8_t tag = 0;
        if (!r.number(tag)) return false;
        if (tag == 0) {
            out.reset();
            return true;
        }
        if (tag != 1) return r.fail(tag_error(tag));
        return read_value(r, out.emplace());
    } else if constexpr (std::is_same_v<T, std::monostate>) {
        return true;
    } else if constexpr (VariantLike<T>) {
        using Base = variant_base_t<T>;
        constexpr std::size_t count = std::variant_size_v<Base>;
        std::uint32_t index = 0;
        if (!r.number(index)) return false;
        if (index >= count) return r.fail(variant_error(index, count));
        Base& v = out;
        return boost::mp11::mp_with_index<count>(index, [&](auto I) {
            return read_value(r, v.template emplace<I>());
        });
    } else if constexpr (DescribedStruct<T>) {
        bool ok = true;
        boost::mp11::mp_for_each<struct_members_t<T>>([&](auto D) {
            if (ok) ok = read_value(r, out.*D.pointer);
        });
        return ok;
    } else {
        static_assert(sizeof(T) == 0, "type has no binary encoding");
    }
}

}  // namespace binary

// Appends the encoding of `value` to `out`, growing it once by the exact size.
template <class T>
void append_record(const T& value, std::vector<std::uint8_t>& out) {
    const std::size_t size = binary::encoded_size(value);
    const std::size_t start = out.size();
    out.resize(start + size);
    binary::Writer w(out.data() + start);
    binary::write_value(w, value);
}

// The encoding of `value`: one buffer of exactly the encoded size.
template <class T>
std::vector<std::uint8_t> encode_record(const T& value) {
    std::vector<std::uint8_t> out;
    append_record(value, out);
    return out;
}

// Reads one `T` from the cursor; on failure the cursor's error is returned.
template <class T>
std::expected<T, RecordDecodeError> decode_record(binary::Reader& reader) {
    T value{};
    if (!binary::read_value(reader, value)) return std::unexpected(reader.take_error());
    return value;
}

// Reads one `T` from the start of `data`; trailing bytes are ignored.
template <class T>
std::expected<T, RecordDecodeError> decode_record(std::span<const std::uint8_t> data) {
    binary::Reader reader(data);
    return decode_record<T>(reader);
}

}  // namespace zz::records
