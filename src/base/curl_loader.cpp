// libcurl is loaded when the program first uses it, not when it starts: the
// library and those it brings (LDAP, SASL, SSH, RTMP, GnuTLS and more) cost
// about a tenth of the program's start-up. These definitions stand for
// libcurl's own, for the functions the program calls, and call the loaded
// library's. Should it not load, every call fails as libcurl reports a
// failed initialisation, and the reason is logged once.
#define CURL_DISABLE_TYPECHECK  // the definitions below take curl_easy_setopt's own name
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>

namespace {

struct Curl {
    CURLcode (*global_init)(long) = nullptr;
    CURL* (*easy_init)() = nullptr;
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
    CURLcode (*easy_perform)(CURL*) = nullptr;
    void (*easy_cleanup)(CURL*) = nullptr;
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
    const char* (*easy_strerror)(CURLcode) = nullptr;
    char* (*easy_escape)(CURL*, const char*, int) = nullptr;
    void (*free)(void*) = nullptr;
    curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
    void (*slist_free_all)(curl_slist*) = nullptr;
};

template <class F>
bool bind_symbol(void* library, F& f, const char* name) {
    f = reinterpret_cast<F>(dlsym(library, name));
    return f != nullptr;
}

Curl load() {
    Curl c;
    void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "❌ libcurl could not be loaded: %s\n", dlerror());
        return c;
    }
    const bool all = bind_symbol(library, c.global_init, "curl_global_init") &&
                     bind_symbol(library, c.easy_init, "curl_easy_init") &&
                     bind_symbol(library, c.easy_setopt, "curl_easy_setopt") &&
                     bind_symbol(library, c.easy_perform, "curl_easy_perform") &&
                     bind_symbol(library, c.easy_cleanup, "curl_easy_cleanup") &&
                     bind_symbol(library, c.easy_getinfo, "curl_easy_getinfo") &&
                     bind_symbol(library, c.easy_strerror, "curl_easy_strerror") &&
                     bind_symbol(library, c.easy_escape, "curl_easy_escape") &&
                     bind_symbol(library, c.free, "curl_free") &&
                     bind_symbol(library, c.slist_append, "curl_slist_append") &&
                     bind_symbol(library, c.slist_free_all, "curl_slist_free_all");
    if (!all) {
        std::fprintf(stderr, "❌ libcurl lacks a function the program uses\n");
        return Curl{};
    }
    return c;  // the library stays loaded until the process ends
}

const Curl& curl() {
    static const Curl c = load();
    return c;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
    const auto& c = curl();
    return c.global_init ? c.global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
    const auto& c = curl();
    return c.easy_init ? c.easy_init() : nullptr;
}

// The argument's type follows from the option's number, as libcurl reads it.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
    const auto& c = curl();
    if (!c.easy_setopt) return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, option);
    CURLcode r;
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        r = c.easy_setopt(handle, option, va_arg(args, long));
    } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
        r = c.easy_setopt(handle, option, va_arg(args, void*));
    } else if (option < CURLOPTTYPE_OFF_T) {
        r = c.easy_setopt(handle, option, va_arg(args, void (*)()));
    } else if (option < CURLOPTTYPE_BLOB) {
        r = c.easy_setopt(handle, option, va_arg(args, curl_off_t));
    } else {
        r = c.easy_setopt(handle, option, va_arg(args, void*));
    }
    va_end(args);
    return r;
}

CURLcode curl_easy_perform(CURL* handle) {
    const auto& c = curl();
    return c.easy_perform ? c.easy_perform(handle) : CURLE_FAILED_INIT;
}

void curl_easy_cleanup(CURL* handle) {
    if (const auto& c = curl(); c.easy_cleanup) c.easy_cleanup(handle);
}

// Every piece of information is answered through a pointer.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
    const auto& c = curl();
    if (!c.easy_getinfo) return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, info);
    const CURLcode r = c.easy_getinfo(handle, info, va_arg(args, void*));
    va_end(args);
    return r;
}

const char* curl_easy_strerror(CURLcode code) {
    const auto& c = curl();
    return c.easy_strerror ? c.easy_strerror(code) : "libcurl could not be loaded";
}

char* curl_easy_escape(CURL* handle, const char* text, int length) {
    const auto& c = curl();
    return c.easy_escape ? c.easy_escape(handle, text, length) : nullptr;
}

void curl_free(void* p) {
    if (const auto& c = curl(); c.free) c.free(p);
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
    const auto& c = curl();
    return c.slist_append ? c.slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
    if (const auto& c = curl(); c.slist_free_all) c.slist_free_all(list);
}

}  // extern "C"
