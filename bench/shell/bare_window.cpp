// The reference for the program's start-up and its window measure: a bare
// WebKitGTK program with what the program's window has (an application with
// one dark 1280×800 window holding a web view that loads a small page from
// its own scheme), and nothing else. It ends when its window is closed.
// Started with "--automation" (as a WebDriver starts a browser), its view is
// the browsing context of the driver's session, which then loads the pages
// it is to measure.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>

namespace {

constexpr const char* kPage =
    "<!doctype html><html><head><title>Bare</title></head>"
    "<body style=\"background:#1E1E1E;color:#ccc\"><p>bare</p></body></html>";

struct Bare {
    GtkApplication* app = nullptr;
    WebKitWebView* view = nullptr;
    bool automation = false;
};

void serve(WebKitURISchemeRequest* request, gpointer) {
    GInputStream* stream = g_memory_input_stream_new_from_data(kPage, static_cast<gssize>(std::strlen(kPage)), nullptr);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(std::strlen(kPage)), "text/html");
    g_object_unref(stream);
}

// The driver closes its browsing context at the session's end: the program
// ends as when its window is closed.
void on_view_close(WebKitWebView*, gpointer data) {
    g_application_quit(G_APPLICATION(static_cast<Bare*>(data)->app));
}

void create_window(Bare* bare) {
    GtkWidget* win = gtk_application_window_new(bare->app);
    // The program's window is dark: the theme's dark variant (parsed once
    // more when it is asked for) and a dark background under the page.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, "window { background-color: #1E1E1E; }", -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    gtk_window_set_title(GTK_WINDOW(win), "Bare");
    gtk_window_set_default_size(GTK_WINDOW(win), 1280, 800);
    bare->view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "is-controlled-by-automation", bare->automation ? TRUE : FALSE, nullptr));
    if (bare->automation) g_signal_connect(bare->view, "close", G_CALLBACK(on_view_close), bare);
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(bare->view));
    webkit_web_view_load_uri(bare->view, "bare-app://localhost/index.html");
    gtk_widget_show_all(win);
}

// The driver's session asks for a browsing context: the window's view.
WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
    auto* bare = static_cast<Bare*>(data);
    if (bare->view == nullptr) create_window(bare);
    return bare->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "Bare");
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), data);
}

void on_startup(GApplication*, gpointer data) {
    auto* bare = static_cast<Bare*>(data);
    WebKitWebContext* ctx = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(ctx, "bare-app", serve, nullptr, nullptr);
    if (bare->automation) {
        webkit_web_context_set_automation_allowed(ctx, TRUE);
        g_signal_connect(ctx, "automation-started", G_CALLBACK(on_automation_started), bare);
    }
}

void on_activate(GtkApplication*, gpointer data) {
    auto* bare = static_cast<Bare*>(data);
    if (bare->view == nullptr) create_window(bare);
}

}  // namespace

int main(int argc, char** argv) {
    Bare bare;
    // "--automation" is this program's own: GApplication is given the rest.
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--automation") == 0)
            bare.automation = true;
        else
            argv[kept++] = argv[i];
    }
    argv[kept] = nullptr;
    // A driven one never hands its start to another running instance.
    bare.app = gtk_application_new("org.zuzorir.BareWindow",
                                   bare.automation ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(bare.app, "startup", G_CALLBACK(on_startup), &bare);
    g_signal_connect(bare.app, "activate", G_CALLBACK(on_activate), &bare);
    const int code = g_application_run(G_APPLICATION(bare.app), kept, argv);
    g_object_unref(bare.app);
    return code;
}
