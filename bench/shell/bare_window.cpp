// The reference for the program's start-up: a bare WebKitGTK program with
// what the program's window has (an application with one dark 1280×800
// window holding a web view that loads a small page from its own scheme), and
// nothing else. It ends when its window is closed.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>

namespace {

constexpr const char* kPage =
    "<!doctype html><html><head><title>Bare</title></head>"
    "<body style=\"background:#1E1E1E;color:#ccc\"><p>bare</p></body></html>";

void serve(WebKitURISchemeRequest* request, gpointer) {
    GInputStream* stream = g_memory_input_stream_new_from_data(kPage, static_cast<gssize>(std::strlen(kPage)), nullptr);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(std::strlen(kPage)), "text/html");
    g_object_unref(stream);
}

void on_activate(GtkApplication* app, gpointer) {
    WebKitWebContext* ctx = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(ctx, "bare-app", serve, nullptr, nullptr);
    GtkWidget* win = gtk_application_window_new(app);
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
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(win), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare-app://localhost/index.html");
    gtk_widget_show_all(win);
}

}  // namespace

int main(int argc, char** argv) {
    GtkApplication* app = gtk_application_new("org.zuzorir.BareWindow", G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(app, "activate", G_CALLBACK(on_activate), nullptr);
    const int code = g_application_run(G_APPLICATION(app), argc, argv);
    g_object_unref(app);
    return code;
}
