#include "shell/shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>

#include <cassert>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/secret_settings.hpp"
#include "commands/invoke.hpp"
#include "runtime/runtime.hpp"
#include "shell/assets.hpp"
#include "shell/bridge_script.hpp"
#include "shell/page_bridge.hpp"
#include "shell/page_channel.hpp"
#include "shell/page_restart.hpp"
#include "shell/permissions.hpp"
#include "shell/startup.hpp"
#include "shell/window_geometry.hpp"
#include "state/state_manager.hpp"
#include "time_utils/time_helpers.hpp"
#include "base/log.hpp"

namespace zz::shell {
namespace {

// Strict policy for our own pages: nothing from other origins, no inline
// script or eval, no frames. Inline styles are allowed: the code editor
// writes its theme and line positions as style elements and attributes.
constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self'; "
    "connect-src 'self'; frame-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'";

struct Shell;

// The back end's events go to the page through its channel.
class WebViewSink final : public EventSink {
public:
    explicit WebViewSink(std::shared_ptr<PageChannel> channel) : channel_(std::move(channel)) {}
    void emit(std::string_view name, std::string payload) override {
        state_.note(name, payload);
        channel_->post(std::string(name), std::move(payload));
    }
    // A new page gets the state events again (it saw none of them).
    void send_state_again() {
        for (auto& [name, payload] : state_.last()) channel_->post(std::move(name), std::move(payload));
    }

private:
    std::shared_ptr<PageChannel> channel_;
    PageStateEvents state_;
};

struct Shell {
    GtkApplication* app = nullptr;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    ShellHooks hooks;
    // How often at most the page is handed a quote batch: the channel keeps
    // to it and the page is told it (its bridge's quotesEveryMs).
    std::chrono::milliseconds quotes_every = PageChannel::Limits{}.quotes_every;
    std::shared_ptr<PageChannel> channel;
    std::shared_ptr<WebViewSink> sink;
    std::string start_path = "/index.html";
    bool window_created = false;
    // Why the page was started again, said once the new page is ready.
    std::optional<std::string> restarted_because;
    PageRestarts restarts;
    // Started by a WebDriver (the "--automation" argument): the web view is
    // then driven by the context's automation session.
    bool automation = false;
};

bool is_own_page(WebKitWebView* view) {
    const char* uri = webkit_web_view_get_uri(view);
    return uri != nullptr && std::string_view(uri).starts_with(std::string(kPageOrigin) + "/");
}

// Serves the packed interface under our own scheme.
void serve_scheme(WebKitURISchemeRequest* request, gpointer) {
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path.empty()) path = "/";
    auto asset = serve_asset(packed::kTable, path);
    if (!asset) {
        GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
        webkit_uri_scheme_request_finish_error(request, err);
        g_error_free(err);
        return;
    }
    auto* body = new std::string(std::move(asset->body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", asset->content_type.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// Facility commands the interface uses, their arguments already checked;
// the rest of the granted ones are answered as unsupported, the others
// refused by the permission gate.
std::expected<nlohmann::json, std::string> run_facility(Shell* shell, const std::string& cmd, FacilityCall call,
                                                        const Admission& adm) {
    const int scale = shell->window ? gtk_widget_get_scale_factor(GTK_WIDGET(shell->window)) : 1;
    if (auto* emit = std::get_if<EmitCall>(&call)) {
        if (emit->event == kDeepLinkEvent) {
            // The shell's deep-link event: its URLs go to the interface as
            // ctrader_deep_link.
            const auto& payload = emit->payload;
            for (const auto& url : deep_links_in_event_payload(payload.is_string() ? payload.get<std::string>()
                                                                                   : payload.dump())) {
                base::log::out("🔗 Deep link received: {}", redact_deep_link(url));
                shell->sink->emit("ctrader_deep_link", nlohmann::json(url).dump());
            }
            std::fflush(stdout);
            return nlohmann::json(nullptr);
        }
        shell->sink->emit(emit->event, emit->payload.dump());
        return nlohmann::json(nullptr);
    }
    if (auto* open = std::get_if<OpenUrlCall>(&call)) {
        if (auto err = check_open_url(permission_set(), adm, open->url, open->with)) return std::unexpected(*err);
        GError* e = nullptr;
        // The launched program gets this process's environment less its secrets.
        GAppLaunchContext* launch = g_app_launch_context_new();
        for (const auto& name : base::secret_names_in_environment())
            g_app_launch_context_unsetenv(launch, name.c_str());
        const bool launched = g_app_info_launch_default_for_uri(open->url.c_str(), launch, &e);
        g_object_unref(launch);
        if (!launched) {
            std::string msg = e ? e->message : "failed";
            if (e) g_error_free(e);
            return std::unexpected(msg);
        }
        return nlohmann::json(nullptr);
    }
    if (auto* note = std::get_if<NotifyCall>(&call)) {
        GNotification* n = g_notification_new(note->title.c_str());
        if (note->body) g_notification_set_body(n, note->body->c_str());
        g_application_send_notification(G_APPLICATION(shell->app), nullptr, n);
        g_object_unref(n);
        return nlohmann::json(nullptr);
    }
    if (cmd == "plugin:window|outer_size" || cmd == "plugin:window|inner_size") {
        int w = 0, h = 0;
        if (shell->window) gtk_window_get_size(shell->window, &w, &h);
        return nlohmann::json{{"width", w * scale}, {"height", h * scale}};
    }
    if (cmd == "plugin:window|outer_position" || cmd == "plugin:window|inner_position") {
        int x = 0, y = 0;
        if (shell->window) gtk_window_get_position(shell->window, &x, &y);
        return nlohmann::json{{"x", x * scale}, {"y", y * scale}};
    }
    if (cmd == "plugin:window|is_maximized") return shell->window && gtk_window_is_maximized(shell->window);
    if (cmd == "plugin:window|scale_factor") return scale;
    if (cmd == "plugin:window|title") return shell->window ? gtk_window_get_title(shell->window) : "";
    if (cmd == "plugin:app|version") return "1.0.2";
    if (cmd == "plugin:app|name") return "Zuzorir";
    if (cmd == "plugin:app|identifier") return kAppId;
    if (cmd == "plugin:notification|is_permission_granted") return true;
    // listen and unlisten: the bridge script keeps the listeners itself.
    return nlohmann::json(nullptr);
}

struct ReplyBox {
    WebKitScriptMessageReply* reply;
};

void send_reply(WebKitScriptMessageReply* reply, JSCContext* ctx, bool ok, const std::string& json) {
    std::string text = (ok ? "1" : "0") + json;
    JSCValue* v = jsc_value_new_string(ctx, text.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    JSCContext* ctx = jsc_value_get_context(value);
    // Calls are answered only for our own pages.
    if (!is_own_page(shell->view) || !jsc_value_is_string(value)) {
        send_reply(reply, ctx, false, nlohmann::json("Command refused: the page is not the program's own").dump());
        return TRUE;
    }
    // The length first: an oversized text is never copied.
    JSCValue* length = jsc_value_object_get_property(value, "length");
    const double units = length ? jsc_value_to_double(length) : 0;
    if (length) g_object_unref(length);
    if (auto fits = check_page_message_length(units > 0 ? static_cast<std::uint64_t>(units) : 0); !fits) {
        send_reply(reply, ctx, false, nlohmann::json(fits.error()).dump());
        return TRUE;
    }
    char* raw = jsc_value_to_string(value);
    auto msg = read_page_message(raw);
    g_free(raw);
    if (!msg) {
        send_reply(reply, ctx, false, nlohmann::json(msg.error()).dump());
        return TRUE;
    }
    const std::string cmd = msg->cmd;

    if (cmd == "__ready") {
        shell->channel->page_ready();
        send_reply(reply, ctx, true, "null");
        if (shell->restarted_because) {
            // What the page shows from state events and the stores' lists,
            // then the notice of why it is new.
            shell->sink->send_state_again();
            if (shell->hooks.page_restarted) shell->hooks.page_restarted(shell->sink);
            shell->sink->emit("page_restarted", nlohmann::json{{"reason", *shell->restarted_because}}.dump());
            shell->restarted_because.reset();
        }
        return TRUE;
    }
    const bool facility = cmd.starts_with("plugin:");
    PermissionRequest req{cmd, "main", "main", true, kPageOrigin};
    Admission adm = admit(permission_set(), req);
    if (!adm.admitted) {
        send_reply(reply, ctx, false, nlohmann::json(adm.error).dump());
        return TRUE;
    }
    if (facility && cmd.starts_with("plugin:updater|") && shell->hooks.updater) {
        // It waits for the network: answered later, off the main thread.
        webkit_script_message_reply_ref(reply);
        g_object_ref(ctx);
        shell->hooks.updater(cmd.substr(std::strlen("plugin:updater|")), shell->sink,
                             [channel = shell->channel, reply, ctx](bool ok, std::string json) {
                                 channel->post_action([reply, ctx, ok, json = std::move(json)] {
                                     send_reply(reply, ctx, ok, json);
                                     webkit_script_message_reply_unref(reply);
                                     g_object_unref(ctx);
                                 });
                             });
        return TRUE;
    }
    if (facility) {
        auto call = check_facility_call(cmd, std::move(msg->args));
        auto r = call ? run_facility(shell, cmd, std::move(*call), adm)
                      : std::expected<nlohmann::json, std::string>(std::unexpected(call.error()));
        send_reply(reply, ctx, r.has_value(), r ? r->dump() : nlohmann::json(r.error()).dump());
        return TRUE;
    }
    webkit_script_message_reply_ref(reply);
    g_object_ref(ctx);
    commands::Invocation inv;
    inv.command = cmd;
    inv.payload = std::move(msg->args);
    inv.app = shell->sink;
    inv.origin = kPageOrigin;
    // The answer follows the events the command sent before it.
    inv.responder = [channel = shell->channel, reply, ctx](commands::Reply r) {
        channel->post_action([reply, ctx, r = std::move(r)] {
            send_reply(reply, ctx, r.ok, r.json);
            webkit_script_message_reply_unref(reply);
            g_object_unref(ctx);
        });
    };
    if (!shell->hooks.dispatcher->invoke_handler(std::move(inv))) {
        send_reply(reply, ctx, false, nlohmann::json(fmt::format("Command {} not found", cmd)).dump());
        webkit_script_message_reply_unref(reply);
        g_object_unref(ctx);
    }
    return TRUE;
}

// Navigation stays on our own pages; new windows are never opened.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* nav = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
        if (uri == nullptr || !std::string_view(uri).starts_with(std::string(kPageOrigin) + "/")) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    return FALSE;
}

// The browser's own menu has no place in the program: Back, Reload, Inspect
// or "open link" would leave or reset the trading page. Only the editing
// actions on text stay (copy, cut, paste, select all); where nothing is left
// no menu opens, and the page shows its own menus.
bool is_editing_action(WebKitContextMenuAction action) {
    switch (action) {
        case WEBKIT_CONTEXT_MENU_ACTION_COPY:
        case WEBKIT_CONTEXT_MENU_ACTION_CUT:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
        case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
        case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
        case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
            return true;
        default:
            return false;
    }
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
    GList* items = g_list_copy(webkit_context_menu_get_items(menu));
    bool kept_any = false;
    for (GList* i = items; i != nullptr; i = i->next) {
        auto* item = static_cast<WebKitContextMenuItem*>(i->data);
        const bool separator = webkit_context_menu_item_is_separator(item);
        if (!separator && is_editing_action(webkit_context_menu_item_get_stock_action(item))) {
            kept_any = true;
            continue;
        }
        if (!separator || !kept_any) webkit_context_menu_remove(menu, item);
    }
    g_list_free(items);
    // A separator left last has nothing after it.
    for (guint n = webkit_context_menu_get_n_items(menu); n > 0; n = webkit_context_menu_get_n_items(menu)) {
        WebKitContextMenuItem* last = webkit_context_menu_get_item_at_position(menu, n - 1);
        if (!webkit_context_menu_item_is_separator(last)) break;
        webkit_context_menu_remove(menu, last);
    }
    return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_STARTED) static_cast<Shell*>(data)->channel->page_reset();
}

gboolean load_start_page(gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    const std::string uri = std::string(kPageOrigin) + shell->start_path;
    webkit_web_view_load_uri(shell->view, uri.c_str());
    return G_SOURCE_REMOVE;
}

// The page's process ended (a crash in the renderer, its memory, or ended
// from outside): the window would keep its last picture and look live while
// nothing reaches it. The page is started again, unless it keeps ending.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    // Nothing more is sent to the page that has gone.
    shell->channel->page_reset();
    const PageEnd end = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? PageEnd::crashed
                        : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? PageEnd::out_of_memory
                                                                             : PageEnd::ended;
    const std::string why = page_end_text(end);
    if (!shell->restarts.allow(std::chrono::steady_clock::now())) {
        base::log::err("❌ The page stopped again ({}), the fourth time within a minute: it is not started again. "
                       "Close the program and start it again.",
                       why);
        std::fflush(stderr);
        return;
    }
    base::log::err("⚠️ The page stopped ({}); starting it again", why);
    std::fflush(stderr);
    shell->restarted_because = why;
    g_idle_add(load_start_page, shell);
}

// Records the window's geometry and writes app_state.json in a background
// task (which holds the manager until it is done).
void record_geometry(Shell* shell) {
    if (shell->window == nullptr || !shell->hooks.state_manager) return;
    GtkWindow* w = shell->window;
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
    int width = 0, height = 0, x = 0, y = 0;
    gtk_window_get_size(w, &width, &height);
    gtk_window_get_position(w, &x, &y);
    state::WindowState ws{};
    ws.width = static_cast<double>(width) * scale;
    ws.height = static_cast<double>(height) * scale;
    ws.x = static_cast<double>(x) * scale;
    ws.y = static_cast<double>(y) * scale;
    ws.is_maximized = gtk_window_is_maximized(w);
    ws.last_updated = time_utils::now_seconds();
    auto manager = shell->hooks.state_manager;
    manager->set_window_state(std::move(ws));
    runtime::post_blocking([manager] { state::persist_app_state_task(*manager); });
}

// After every move or resize.
gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data) {
    record_geometry(static_cast<Shell*>(data));
    return FALSE;
}

// The last geometry before the window goes, so a move just before closing is
// kept even if its configure event has not been handled yet.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    record_geometry(static_cast<Shell*>(data));
    return FALSE;
}

// SIGTERM and SIGINT quit like closing the window; the program entry then
// waits for the saves in flight.
gboolean on_quit_signal(gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    record_geometry(shell);
    g_application_quit(G_APPLICATION(shell->app));
    return G_SOURCE_CONTINUE;
}

Shell* g_shell = nullptr;

gboolean on_quit_request(gpointer data) {
    on_quit_signal(data);
    return G_SOURCE_REMOVE;
}

void on_view_close(WebKitWebView*, gpointer data) { on_quit_signal(data); }

std::uint32_t to_u32(double v) {
    if (std::isnan(v) || v < 0) return 0;
    if (v > 4294967295.0) return UINT32_MAX;
    return static_cast<std::uint32_t>(v);
}
std::int32_t to_i32(double v) {
    if (std::isnan(v)) return 0;
    if (v < -2147483648.0) return INT32_MIN;
    if (v > 2147483647.0) return INT32_MAX;
    return static_cast<std::int32_t>(v);
}

// The main window's minimum geometry; a restored size is raised to it first.
constexpr int kMinWindowWidth = 800;
constexpr int kMinWindowHeight = 600;

void restore_geometry(Shell* shell) {
    if (!shell->hooks.state_manager) return;
    auto ws = shell->hooks.state_manager->get_window_state();
    if (!ws) return;
    const int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(shell->window)));
    // Stored in physical pixels; monitors and the window speak logical ones.
    Rect stored{to_i32(ws->x) / scale, to_i32(ws->y) / scale, static_cast<std::int64_t>(to_u32(ws->width)) / scale,
                static_cast<std::int64_t>(to_u32(ws->height)) / scale};
    std::vector<Rect> monitors;
    std::size_t primary = 0;
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(shell->window));
    GdkMonitor* primary_monitor = gdk_display_get_primary_monitor(display);
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
        GdkMonitor* m = gdk_display_get_monitor(display, i);
        if (m == nullptr) continue;
        if (m == primary_monitor) primary = monitors.size();
        GdkRectangle area{};
        gdk_monitor_get_workarea(m, &area);
        monitors.push_back({area.x, area.y, area.width, area.height});
    }
    const Rect placed = place_window(stored, monitors, primary, Size{kMinWindowWidth, kMinWindowHeight});
    const auto to_int = [](std::int64_t v) { return static_cast<int>(std::clamp<std::int64_t>(v, INT_MIN, INT_MAX)); };
    gtk_window_resize(shell->window, to_int(placed.width), to_int(placed.height));
    gtk_window_move(shell->window, to_int(placed.x), to_int(placed.y));
    if (ws->is_maximized) gtk_window_maximize(shell->window);
}

void create_main_window(Shell* shell) {
    GtkWidget* win = gtk_application_window_new(shell->app);
    shell->window = GTK_WINDOW(win);
    gtk_window_set_title(shell->window, "Zuzorir");
    gtk_window_set_default_size(shell->window, 1280, 800);
    GdkGeometry geo{};
    geo.min_width = kMinWindowWidth;
    geo.min_height = kMinWindowHeight;
    gtk_window_set_geometry_hints(shell->window, nullptr, &geo, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(shell->window, GTK_WIN_POS_CENTER);
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, "window { background-color: #1E1E1E; }", -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    const char* allow[] = {"zuzorir-app://localhost/*", nullptr};
    const std::string bridge = bridge_script(shell->quotes_every);
    WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
    g_signal_connect(ucm, "script-message-with-reply-received::zz", G_CALLBACK(on_message), shell);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "zz", nullptr);

    shell->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm,
                                               "is-controlled-by-automation", shell->automation ? TRUE : FALSE,
                                               nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(shell->view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // The editor's paste reads the window's clipboard, whichever program
    // owns it: without this the page sees only what it copied itself.
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    GdkRGBA bg{30 / 255.0, 30 / 255.0, 30 / 255.0, 1.0};
    webkit_web_view_set_background_color(shell->view, &bg);
    shell->channel->set_view(shell->view);
    g_signal_connect(shell->view, "decide-policy", G_CALLBACK(on_decide_policy), shell);
    g_signal_connect(shell->view, "load-changed", G_CALLBACK(on_load_changed), shell);
    g_signal_connect(shell->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), shell);
    g_signal_connect(shell->view, "context-menu", G_CALLBACK(on_context_menu), shell);
    // The driver closes its browsing context at the session's end: the
    // program quits as when its window is closed.
    if (shell->automation) g_signal_connect(shell->view, "close", G_CALLBACK(on_view_close), shell);
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(shell->view));

    load_start_page(shell);
    // Placed before it is shown: a move after showing would land late and
    // undo a move the user made in the meantime.
    restore_geometry(shell);
    gtk_widget_show_all(win);
    shell->window_created = true;

    if (shell->hooks.setup) shell->hooks.setup(shell->sink);
    g_signal_connect(win, "configure-event", G_CALLBACK(on_configure), shell);
    g_signal_connect(win, "delete-event", G_CALLBACK(on_delete), shell);
}

// The WebDriver's session asks for a browsing context: it gets the main
// window's view, which is the only one the program has.
WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    if (!shell->window_created) create_main_window(shell);
    return shell->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "Zuzorir");
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), data);
    base::log::out("Automation session {} started", webkit_automation_session_get_id(session));
    std::fflush(stdout);
}

void on_startup(GApplication*, gpointer data) {
    // Our scheme serves the packed interface; it is secure and keeps its
    // own origin.
    WebKitWebContext* ctx = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(ctx, kPageScheme, serve_scheme, nullptr, nullptr);
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
    webkit_security_manager_register_uri_scheme_as_secure(sec, kPageScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kPageScheme);
    if (static_cast<Shell*>(data)->automation) {
        webkit_web_context_set_automation_allowed(ctx, TRUE);
        g_signal_connect(ctx, "automation-started", G_CALLBACK(on_automation_started), data);
    }
}

int on_command_line(GApplication*, GApplicationCommandLine* cmdline, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    int argc = 0;
    gchar** argv = g_application_command_line_get_arguments(cmdline, &argc);
    std::vector<std::string> args(argv, argv + argc);
    g_strfreev(argv);
    if (g_application_command_line_get_is_remote(cmdline)) {
        if (shell->hooks.second_instance) shell->hooks.second_instance(shell->sink, args);
        return 0;
    }
    if (!shell->window_created) create_main_window(shell);
    // A first launch by a deep link: the page gets it once it is ready (the
    // sink queues events until then).
    hand_over_launch_arguments(*shell->sink, args, false);
    return 0;
}

}  // namespace

int run_shell(int argc, char** argv, ShellHooks hooks) {
    auto* shell = new Shell();  // lives until the process ends
    shell->hooks = std::move(hooks);
    g_shell = shell;
    shell->quotes_every = quotes_every_setting(std::getenv(kQuotesEverySetting), shell->quotes_every);
    PageChannel::Limits limits;
    limits.quotes_every = shell->quotes_every;
    shell->channel = PageChannel::create(limits);
    shell->sink = std::make_shared<WebViewSink>(shell->channel);
    shell->hooks.dispatcher->trust_origin(kPageOrigin);
    if (const char* p = std::getenv("ZUZORIR_START_PATH"); p != nullptr && p[0] == '/') shell->start_path = p;
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == kAutomationArgument) shell->automation = true;
    // A driven instance never hands its launch to a running one: the driver
    // talks to the process it started. It is still the instance that later
    // launches (a deep link from the browser) reach when no other runs.
    const auto make_app = [shell](GApplicationFlags flags) {
        shell->app = gtk_application_new(kAppId, static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE | flags));
        g_signal_connect(shell->app, "startup", G_CALLBACK(on_startup), shell);
        g_signal_connect(shell->app, "command-line", G_CALLBACK(on_command_line), shell);
    };
    make_app(G_APPLICATION_DEFAULT_FLAGS);
    if (shell->automation && (!g_application_register(G_APPLICATION(shell->app), nullptr, nullptr) ||
                              g_application_get_is_remote(G_APPLICATION(shell->app)))) {
        g_object_unref(shell->app);
        make_app(G_APPLICATION_NON_UNIQUE);
    }
    g_unix_signal_add(SIGTERM, on_quit_signal, shell);
    g_unix_signal_add(SIGINT, on_quit_signal, shell);
    return g_application_run(G_APPLICATION(shell->app), argc, argv);
}

void request_quit() {
    if (g_shell != nullptr) g_idle_add(on_quit_request, g_shell);
}

}  // namespace zz::shell
