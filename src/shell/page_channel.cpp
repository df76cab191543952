#include "shell/page_channel.hpp"

#include <algorithm>

#include <webkit2/webkit2.h>

#include "base/base64.hpp"
#include "base/log.hpp"
#include "shell/event_queue.hpp"

namespace zz::shell {
namespace {

// The payload goes over as a string the page reads with JSON.parse: a page of
// chart history is megabytes, and the same text compiled as script source
// costs the page many times more. The functions' texts are the same for
// every event.
//
// A call that hands over a quote batch is answered after the page's next
// animation frame; at once while the page is hidden, as it draws none then,
// and after a second at the latest (that timer stopped once the frame came,
// so a page in view does not wake for every batch a second later).
// A quote batch goes over as its bytes in base64 (`binary` says which
// events are so) and reaches the page as a Uint8Array of them: as the JSON
// array of its byte values it was nearly three times the text, and the page
// spent more reading that array than on anything else it does with a batch.
constexpr std::string_view kDeliver =
    "if (window.__ZZ__) { const n = names.split('\\n'), p = JSON.parse(payloads); "
    "const bytes = (t) => typeof Uint8Array.fromBase64 === 'function' ? Uint8Array.fromBase64(t) "
    ": Uint8Array.from(atob(t), (c) => c.charCodeAt(0)); "
    "for (let i = 0; i < n.length; i++) window.__ZZ__._event(n[i], binary[i] === '1' ? bytes(p[i]) : p[i]); } "
    "if (frame && !document.hidden) return new Promise((r) => { const t = setTimeout(r, 1000); "
    "requestAnimationFrame(() => { clearTimeout(t); r(); }); });";
// A long text goes in pieces the page joins before reading it: the web view
// carries many small messages much faster than one large one.
constexpr std::string_view kPiece =
    "if (window.__ZZ__) window.__ZZ__._piece(name, index, count, piece); "
    "if (frame && !document.hidden) return new Promise((r) => { const t = setTimeout(r, 1000); "
    "requestAnimationFrame(() => { clearTimeout(t); r(); }); });";

GVariant* text_value(std::string_view v) { return g_variant_new_take_string(g_strndup(v.data(), v.size())); }

struct CallDone {
    std::weak_ptr<PageChannel> channel;
    std::uint64_t generation;
    std::size_t bytes;
    bool quotes;
};

}  // namespace

std::shared_ptr<PageChannel> PageChannel::create(Limits limits) {
    if (limits.calls == 0) limits.calls = 1;
    return std::shared_ptr<PageChannel>(new PageChannel(limits));
}

void PageChannel::set_view(WebKitWebView* view) {
    std::lock_guard lock(mutex_);
    view_ = view;
    schedule_locked();
}

void PageChannel::page_ready() {
    std::lock_guard lock(mutex_);
    ready_ = true;
    schedule_locked();
}

void PageChannel::page_reset() {
    std::lock_guard lock(mutex_);
    ready_ = false;
    ++generation_;
    in_flight_calls_ = 0;
    in_flight_bytes_ = 0;
    quotes_in_flight_ = false;
    // The rest of a long event would reach a page that never saw its start.
    pieces_.clear();
    next_piece_ = 0;
    current_text_.clear();
}

void PageChannel::post(std::string name, std::string payload) {
    if (payload.empty()) payload = "null";
    // GVariant strings are UTF-8; an invalid byte of a text becomes U+FFFD.
    if (!g_utf8_validate(payload.data(), static_cast<gssize>(payload.size()), nullptr)) {
        gchar* valid = g_utf8_make_valid(payload.data(), static_cast<gssize>(payload.size()));
        payload = valid;
        g_free(valid);
    }
    if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr)) return;
    std::lock_guard lock(mutex_);
    queue_.push(std::move(name), std::move(payload));
    schedule_locked();
}

void PageChannel::post_action(std::function<void()> action) {
    {
        std::lock_guard lock(mutex_);
        if (ready_ && view_ != nullptr && (!queue_.empty() || next_piece_ < pieces_.size())) {
            queue_.push_action(std::move(action));
            schedule_locked();
            return;
        }
    }
    auto* boxed = new std::function<void()>(std::move(action));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

PageChannel::Figures PageChannel::figures() const {
    std::lock_guard lock(mutex_);
    Figures f;
    f.queued_events = queue_.events() + (next_piece_ < pieces_.size() ? 1 : 0);
    f.queued_bytes = queue_.bytes() + (next_piece_ < pieces_.size() ? current_text_.size() : 0);
    f.in_flight_calls = in_flight_calls_;
    f.in_flight_bytes = in_flight_bytes_;
    f.sent_calls = sent_calls_;
    f.sent_events = sent_events_;
    f.refusals_weighed = refusals_weighed_;
    return f;
}

void PageChannel::schedule_locked() {
    if (scheduled_ || !ready_ || view_ == nullptr) return;
    if (queue_.empty() && next_piece_ >= pieces_.size()) return;
    scheduled_ = true;
    auto* self = new std::weak_ptr<PageChannel>(weak_from_this());
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            if (auto channel = static_cast<std::weak_ptr<PageChannel>*>(p)->lock()) channel->drain();
            return G_SOURCE_REMOVE;
        },
        self, [](gpointer p) { delete static_cast<std::weak_ptr<PageChannel>*>(p); });
}

bool PageChannel::next_call_locked(bool room, std::function<void()>& action, Call& call) {
    // An action needs no room: the calls before it have been made.
    if (next_piece_ >= pieces_.size() && queue_.next_is_action()) {
        action = std::move(queue_.pop()->action);
        return true;
    }
    if (!room) return false;
    if (next_piece_ < pieces_.size()) {
        call.names = {current_name_};
        call.payloads = {std::string(pieces_[next_piece_])};
        call.index = static_cast<std::int32_t>(next_piece_);
        call.count = static_cast<std::int32_t>(pieces_.size());
        call.bytes = call.payloads[0].size();
        if (++next_piece_ >= pieces_.size()) {
            call.quotes = current_quotes_;
            pieces_.clear();
            next_piece_ = 0;
            current_text_.clear();
            current_text_.shrink_to_fit();
            ++sent_events_;
        }
        return true;
    }
    // Every event that fits goes in one call: the web view takes a while to
    // answer each call, whatever its size, so one a frame would be all a
    // busy page got.
    bool behind = false;
    while (!queue_.empty() && !queue_.next_is_action()) {
        // The next quote batch waits for the page's frame after the last
        // one, and for its time when only readings are behind it; readings
        // then go ahead of it (and all behind it stay readings: the queue
        // only shrinks while this runs), anything else waits with it or,
        // the time come, takes it along.
        if (behind && queue_.events() == 1) break;
        if (!behind && queue_.next_is_quotes()) {
            const bool readings = queue_.only_readings_behind();
            if (quotes_in_flight_ || (readings && hold_quotes_locked())) {
                if (!readings || queue_.events() == 1) break;
                behind = true;
            }
        }
        const bool quotes = queue_.next_is_quotes() && !behind;
        if (!call.names.empty() && call.bytes + queue_.text_size(behind ? 1 : 0) > limits_.piece_bytes) break;
        if (quotes) {
            quotes_in_flight_ = true;
            quotes_sent_ = limits_.now();
        }
        auto event = behind ? queue_.pop_behind() : queue_.pop();
        // A quote batch goes as its bytes (see kDeliver) when that fits one
        // call; one too long for that, or not bytes at all, goes as it came.
        bool packed = false;
        if (event->name == kQuoteBatchEvent)
            if (auto bytes = read_byte_array(event->payload)) {
                std::string text = "\"" + base::base64_encode(*bytes) + "\"";
                if (text.size() <= limits_.piece_bytes) {
                    event->payload = std::move(text);
                    packed = true;
                }
            }
        if (event->payload.size() > limits_.piece_bytes) {
            current_quotes_ = quotes;
            current_name_ = std::move(event->name);
            current_text_ = std::move(event->payload);
            pieces_ = event_pieces(current_text_, limits_.piece_bytes);
            next_piece_ = 0;
            // Its pieces go from the next call on, or from this one.
            if (!call.names.empty()) break;
            return next_call_locked(room, action, call);
        }
        call.bytes += event->payload.size() + event->name.size();
        call.names.push_back(std::move(event->name));
        call.payloads.push_back(std::move(event->payload));
        call.binary.push_back(packed ? '1' : '0');
        call.quotes = call.quotes || quotes;
        ++sent_events_;
    }
    return !call.names.empty();
}

bool PageChannel::hold_quotes_locked() {
    if (!quotes_sent_) return false;
    const auto due = *quotes_sent_ + limits_.quotes_every;
    const auto now = limits_.now();
    if (now >= due) return false;
    if (!quote_timer_) {
        quote_timer_ = true;
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
        auto* self = new std::weak_ptr<PageChannel>(weak_from_this());
        g_timeout_add_full(
            G_PRIORITY_DEFAULT, static_cast<guint>(std::max<std::int64_t>(1, wait)),
            [](gpointer p) -> gboolean {
                if (auto channel = static_cast<std::weak_ptr<PageChannel>*>(p)->lock()) {
                    std::lock_guard lock(channel->mutex_);
                    channel->quote_timer_ = false;
                    channel->schedule_locked();
                }
                return G_SOURCE_REMOVE;
            },
            self, [](gpointer p) { delete static_cast<std::weak_ptr<PageChannel>*>(p); });
    }
    return true;
}

void PageChannel::drain() {
    for (;;) {
        std::function<void()> action;
        Call call;
        {
            std::lock_guard lock(mutex_);
            scheduled_ = false;
            if (!ready_ || view_ == nullptr) return;
            const bool room = in_flight_calls_ == 0 ||
                              (in_flight_calls_ < limits_.calls && in_flight_bytes_ < limits_.bytes);
            if (!next_call_locked(room, action, call)) return;
            if (!action) {
                ++in_flight_calls_;
                in_flight_bytes_ += call.bytes;
                ++sent_calls_;
                call.generation = generation_;
            }
        }
        if (action) action();
        else send(call);
    }
}

void PageChannel::send(const Call& call) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    std::string_view function;
    if (call.index >= 0) {
        function = kPiece;
        g_variant_builder_add(&b, "{sv}", "name", text_value(call.names[0]));
        g_variant_builder_add(&b, "{sv}", "piece", text_value(call.payloads[0]));
        g_variant_builder_add(&b, "{sv}", "index", g_variant_new_int32(call.index));
        g_variant_builder_add(&b, "{sv}", "count", g_variant_new_int32(call.count));
        g_variant_builder_add(&b, "{sv}", "frame", g_variant_new_int32(call.quotes ? 1 : 0));
    } else {
        function = kDeliver;
        // The names one a line; the payloads, each a JSON text, as the
        // elements of one JSON array the page reads at once.
        std::string names, payloads = "[";
        for (std::size_t i = 0; i < call.names.size(); ++i) {
            if (i) names += '\n', payloads += ',';
            names += call.names[i];
            payloads += call.payloads[i];
        }
        payloads += ']';
        g_variant_builder_add(&b, "{sv}", "names", text_value(names));
        g_variant_builder_add(&b, "{sv}", "payloads", text_value(payloads));
        g_variant_builder_add(&b, "{sv}", "binary", text_value(call.binary));
        g_variant_builder_add(&b, "{sv}", "frame", g_variant_new_int32(call.quotes ? 1 : 0));
    }
    // The web view does not take the floating reference of the arguments:
    // without this sink and unref every event's text would stay for good.
    GVariant* args = g_variant_ref_sink(g_variant_builder_end(&b));
    auto* done = new CallDone{weak_from_this(), call.generation, call.bytes, call.quotes};
    webkit_web_view_call_async_javascript_function(
        view_, function.data(), static_cast<gssize>(function.size()), args, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer p) {
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (value) g_object_unref(value);
            auto* d = static_cast<CallDone*>(p);
            auto channel = d->channel.lock();
            if (error) {
                if (channel) channel->refused(d->generation, d->bytes, error->message);
                g_error_free(error);
            }
            if (channel) channel->sent_one_done(d->generation, d->bytes, d->quotes);
            delete d;
        },
        done);
    g_variant_unref(args);
}

void PageChannel::refused(std::uint64_t generation, std::size_t bytes, const char* reason) {
    {
        std::lock_guard lock(mutex_);
        if (generation != generation_ || !view_) return;
    }
    struct Refusal {
        std::weak_ptr<PageChannel> channel;
        std::uint64_t generation;
        std::size_t bytes;
        std::string reason;
    };
    auto* r = new Refusal{weak_from_this(), generation, bytes, reason ? reason : "no reason given"};
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(limits_.refusal_grace.count()),
        [](gpointer p) -> gboolean {
            auto* r = static_cast<Refusal*>(p);
            if (auto channel = r->channel.lock()) channel->weigh_refusal(r->generation, r->bytes, r->reason);
            return G_SOURCE_REMOVE;
        },
        r, [](gpointer p) { delete static_cast<Refusal*>(p); });
}

void PageChannel::weigh_refusal(std::uint64_t generation, std::size_t bytes, const std::string& reason) {
    // Events the page did not take are lost to it: said in the log (the
    // first, then at every doubling, so a page that refuses every call does
    // not flood it). Calls to a page that has since gone (a reload, the
    // window closing, its process ending) end in errors of their own and
    // are not its refusals.
    std::uint64_t n = 0;
    {
        std::lock_guard lock(mutex_);
        ++refusals_weighed_;
        if (generation != generation_ || !view_) return;
        n = ++refused_calls_;
    }
    if ((n & (n - 1)) == 0)
        base::log::err("⚠️ The page did not take a call of {} bytes of events: {} ({} so far)", bytes, reason, n);
}

void PageChannel::sent_one_done(std::uint64_t generation, std::size_t bytes, bool quotes) {
    std::lock_guard lock(mutex_);
    if (generation != generation_) return;
    --in_flight_calls_;
    in_flight_bytes_ -= bytes;
    if (quotes) quotes_in_flight_ = false;
    schedule_locked();
}

}  // namespace zz::shell
