// The functions the program calls from libcurl, libcrypto and libsodium, each forwarding to
// the library's own, which is opened on the first call (see lazy_libraries.hpp). Every
// definition repeats the library header's declaration, so a signature that differs from the
// header's does not compile. A function of these libraries used elsewhere in the program and
// missing here makes the linker keep the library as a start-up dependency; the build checks
// the program for that (check_lazy_libraries.cmake) and fails with the library's name.
#include "lazy_libraries.hpp"

#include <curl/curl.h>
#include <dlfcn.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <pthread.h>
// The definitions below are the program's own, not exported: libsodium's header marks its
// functions for export unless they are built in (SODIUM_STATIC).
#define SODIUM_STATIC 1
#include <sodium.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <thread>

namespace kavro::app {
namespace {

// One library, opened once by whichever thread asks first; the others wait for it.
class LazyLibrary {
public:
    explicit LazyLibrary(const char* soname) : soname_(soname) {}

    void open() {
        std::call_once(once_, [this] {
            // RTLD_NOW: every symbol is bound here, on the thread that opens the library,
            // instead of at each function's first call.
            handle_ = ::dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
            if (handle_ == nullptr) fail(soname_, ::dlerror());
        });
    }

    void* symbol(const char* name) {
        open();
        void* p = ::dlsym(handle_, name);
        if (p == nullptr) fail(soname_, name);
        return p;
    }

private:
    // The program cannot go on without the library: it ends as the loader ends a program
    // whose library is missing.
    [[noreturn]] static void fail(const char* soname, const char* what) {
        std::fprintf(stderr, "kavro: error while loading shared library %s: %s\n", soname,
                     what != nullptr ? what : "unknown error");
        std::fflush(stderr);
        ::_exit(127);
    }

    const char* soname_;
    std::once_flag once_;
    void* handle_ = nullptr;
};

LazyLibrary& curl_library() {
    static LazyLibrary lib(KAVRO_LIBCURL_SONAME);
    return lib;
}
LazyLibrary& crypto_library() {
    static LazyLibrary lib(KAVRO_LIBCRYPTO_SONAME);
    return lib;
}
LazyLibrary& sodium_library() {
    static LazyLibrary lib(KAVRO_LIBSODIUM_SONAME);
    return lib;
}

// The library's function of the same name and type as the one being defined, found once.
#define KAVRO_REAL(library, name) \
    static const auto real = reinterpret_cast<decltype(&::name)>(library().symbol(#name))

// A void (*)(void) stands for any function pointer passed through "...": all have one size
// and are passed alike.
using AnyFunction = void (*)();

// The value after a curl option, read with the type the option's number says (the ranges of
// CURLOPTTYPE_*, which the options of easy and multi handles share) and passed on as that type.
template <typename Handle, typename Option, typename Code>
Code forward_option(Code (*real)(Handle*, Option, ...), Handle* handle, Option option, va_list args) {
    const long o = static_cast<long>(option);
    if (o < CURLOPTTYPE_OBJECTPOINT) return real(handle, option, va_arg(args, long));
    if (o < CURLOPTTYPE_FUNCTIONPOINT) return real(handle, option, va_arg(args, void*));
    if (o < CURLOPTTYPE_OFF_T) return real(handle, option, va_arg(args, AnyFunction));
    if (o < CURLOPTTYPE_BLOB) return real(handle, option, va_arg(args, curl_off_t));
    return real(handle, option, va_arg(args, void*));
}

}  // namespace

void preload_lazy_libraries() {
    std::thread([] {
        pthread_setname_np(pthread_self(), "kavro-preload");
        curl_library().open();
        crypto_library().open();
        sodium_library().open();
    }).detach();
}

}  // namespace kavro::app

// Not exported from the executable: inside each library, its own calls of these functions stay
// with the library's definitions.
#define KAVRO_LOCAL __attribute__((visibility("hidden")))

using kavro::app::crypto_library;
using kavro::app::curl_library;
using kavro::app::sodium_library;

extern "C" {

// ---- libcurl --------------------------------------------------------------------------------

KAVRO_LOCAL CURLcode curl_global_init(long flags) {
    KAVRO_REAL(curl_library, curl_global_init);
    return real(flags);
}

KAVRO_LOCAL CURL* curl_easy_init(void) {
    KAVRO_REAL(curl_library, curl_easy_init);
    return real();
}

KAVRO_LOCAL void curl_easy_cleanup(CURL* curl) {
    KAVRO_REAL(curl_library, curl_easy_cleanup);
    real(curl);
}

KAVRO_LOCAL CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
    KAVRO_REAL(curl_library, curl_easy_setopt);
    va_list args;
    va_start(args, option);
    const CURLcode r = kavro::app::forward_option(real, curl, option, args);
    va_end(args);
    return r;
}

// Every CURLINFO value is read into the place a pointer names.
KAVRO_LOCAL CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
    KAVRO_REAL(curl_library, curl_easy_getinfo);
    va_list args;
    va_start(args, info);
    void* out = va_arg(args, void*);
    va_end(args);
    return real(curl, info, out);
}

KAVRO_LOCAL const char* curl_easy_strerror(CURLcode code) {
    KAVRO_REAL(curl_library, curl_easy_strerror);
    return real(code);
}

KAVRO_LOCAL void curl_free(void* p) {
    KAVRO_REAL(curl_library, curl_free);
    real(p);
}

KAVRO_LOCAL CURLM* curl_multi_init(void) {
    KAVRO_REAL(curl_library, curl_multi_init);
    return real();
}

KAVRO_LOCAL CURLMcode curl_multi_setopt(CURLM* multi_handle, CURLMoption option, ...) {
    KAVRO_REAL(curl_library, curl_multi_setopt);
    va_list args;
    va_start(args, option);
    const CURLMcode r = kavro::app::forward_option(real, multi_handle, option, args);
    va_end(args);
    return r;
}

KAVRO_LOCAL CURLMcode curl_multi_add_handle(CURLM* multi_handle, CURL* curl_handle) {
    KAVRO_REAL(curl_library, curl_multi_add_handle);
    return real(multi_handle, curl_handle);
}

KAVRO_LOCAL CURLMcode curl_multi_remove_handle(CURLM* multi_handle, CURL* curl_handle) {
    KAVRO_REAL(curl_library, curl_multi_remove_handle);
    return real(multi_handle, curl_handle);
}

KAVRO_LOCAL CURLMcode curl_multi_perform(CURLM* multi_handle, int* running_handles) {
    KAVRO_REAL(curl_library, curl_multi_perform);
    return real(multi_handle, running_handles);
}

KAVRO_LOCAL CURLMcode curl_multi_poll(CURLM* multi_handle, struct curl_waitfd extra_fds[], unsigned int extra_nfds,
                          int timeout_ms, int* ret) {
    KAVRO_REAL(curl_library, curl_multi_poll);
    return real(multi_handle, extra_fds, extra_nfds, timeout_ms, ret);
}

KAVRO_LOCAL CURLMcode curl_multi_wakeup(CURLM* multi_handle) {
    KAVRO_REAL(curl_library, curl_multi_wakeup);
    return real(multi_handle);
}

KAVRO_LOCAL CURLMsg* curl_multi_info_read(CURLM* multi_handle, int* msgs_in_queue) {
    KAVRO_REAL(curl_library, curl_multi_info_read);
    return real(multi_handle, msgs_in_queue);
}

KAVRO_LOCAL const char* curl_multi_strerror(CURLMcode code) {
    KAVRO_REAL(curl_library, curl_multi_strerror);
    return real(code);
}

KAVRO_LOCAL CURLSH* curl_share_init(void) {
    KAVRO_REAL(curl_library, curl_share_init);
    return real();
}

// The share options' values: a curl_lock_data (an int) to share or unshare, a lock or unlock
// function, or the pointer handed to those functions.
KAVRO_LOCAL CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
    KAVRO_REAL(curl_library, curl_share_setopt);
    va_list args;
    va_start(args, option);
    CURLSHcode r = CURLSHE_BAD_OPTION;
    switch (option) {
        case CURLSHOPT_SHARE:
        case CURLSHOPT_UNSHARE:
            r = real(share, option, va_arg(args, int));
            break;
        case CURLSHOPT_LOCKFUNC:
        case CURLSHOPT_UNLOCKFUNC:
            r = real(share, option, va_arg(args, kavro::app::AnyFunction));
            break;
        default:
            r = real(share, option, va_arg(args, void*));
            break;
    }
    va_end(args);
    return r;
}

KAVRO_LOCAL CURLSHcode curl_share_cleanup(CURLSH* share) {
    KAVRO_REAL(curl_library, curl_share_cleanup);
    return real(share);
}

KAVRO_LOCAL struct curl_slist* curl_slist_append(struct curl_slist* list, const char* data) {
    KAVRO_REAL(curl_library, curl_slist_append);
    return real(list, data);
}

KAVRO_LOCAL void curl_slist_free_all(struct curl_slist* list) {
    KAVRO_REAL(curl_library, curl_slist_free_all);
    real(list);
}

KAVRO_LOCAL CURLU* curl_url(void) {
    KAVRO_REAL(curl_library, curl_url);
    return real();
}

KAVRO_LOCAL void curl_url_cleanup(CURLU* handle) {
    KAVRO_REAL(curl_library, curl_url_cleanup);
    real(handle);
}

KAVRO_LOCAL CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part, unsigned int flags) {
    KAVRO_REAL(curl_library, curl_url_get);
    return real(handle, what, part, flags);
}

KAVRO_LOCAL CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
    KAVRO_REAL(curl_library, curl_url_set);
    return real(handle, what, part, flags);
}

KAVRO_LOCAL const char* curl_url_strerror(CURLUcode code) {
    KAVRO_REAL(curl_library, curl_url_strerror);
    return real(code);
}

// ---- libcrypto ------------------------------------------------------------------------------

KAVRO_LOCAL BIO* BIO_new_mem_buf(const void* buf, int len) {
    KAVRO_REAL(crypto_library, BIO_new_mem_buf);
    return real(buf, len);
}

KAVRO_LOCAL int BIO_free(BIO* a) {
    KAVRO_REAL(crypto_library, BIO_free);
    return real(a);
}

KAVRO_LOCAL X509* PEM_read_bio_X509(BIO* bp, X509** x, pem_password_cb* cb, void* u) {
    KAVRO_REAL(crypto_library, PEM_read_bio_X509);
    return real(bp, x, cb, u);
}

KAVRO_LOCAL void X509_free(X509* a) {
    KAVRO_REAL(crypto_library, X509_free);
    real(a);
}

KAVRO_LOCAL void ERR_clear_error(void) {
    KAVRO_REAL(crypto_library, ERR_clear_error);
    real();
}

KAVRO_LOCAL unsigned long ERR_peek_last_error(void) {
    KAVRO_REAL(crypto_library, ERR_peek_last_error);
    return real();
}

// ---- libsodium ------------------------------------------------------------------------------

KAVRO_LOCAL int sodium_init(void) {
    KAVRO_REAL(sodium_library, sodium_init);
    return real();
}

KAVRO_LOCAL void randombytes_buf(void* const buf, const size_t size) {
    KAVRO_REAL(sodium_library, randombytes_buf);
    real(buf, size);
}

KAVRO_LOCAL uint32_t randombytes_random(void) {
    KAVRO_REAL(sodium_library, randombytes_random);
    return real();
}

KAVRO_LOCAL void sodium_memzero(void* const pnt, const size_t len) {
    KAVRO_REAL(sodium_library, sodium_memzero);
    real(pnt, len);
}

KAVRO_LOCAL char* sodium_bin2base64(char* const b64, const size_t b64_maxlen, const unsigned char* const bin,
                        const size_t bin_len, const int variant) {
    KAVRO_REAL(sodium_library, sodium_bin2base64);
    return real(b64, b64_maxlen, bin, bin_len, variant);
}

KAVRO_LOCAL int sodium_base642bin(unsigned char* const bin, const size_t bin_maxlen, const char* const b64,
                      const size_t b64_len, const char* const ignore, size_t* const bin_len,
                      const char** const b64_end, const int variant) {
    KAVRO_REAL(sodium_library, sodium_base642bin);
    return real(bin, bin_maxlen, b64, b64_len, ignore, bin_len, b64_end, variant);
}

KAVRO_LOCAL void crypto_secretbox_keygen(unsigned char k[crypto_secretbox_KEYBYTES]) {
    KAVRO_REAL(sodium_library, crypto_secretbox_keygen);
    real(k);
}

KAVRO_LOCAL int crypto_secretbox_easy(unsigned char* c, const unsigned char* m, unsigned long long mlen, const unsigned char* n,
                          const unsigned char* k) {
    KAVRO_REAL(sodium_library, crypto_secretbox_easy);
    return real(c, m, mlen, n, k);
}

KAVRO_LOCAL int crypto_secretbox_open_easy(unsigned char* m, const unsigned char* c, unsigned long long clen,
                               const unsigned char* n, const unsigned char* k) {
    KAVRO_REAL(sodium_library, crypto_secretbox_open_easy);
    return real(m, c, clen, n, k);
}

KAVRO_LOCAL int crypto_generichash(unsigned char* out, size_t outlen, const unsigned char* in, unsigned long long inlen,
                       const unsigned char* key, size_t keylen) {
    KAVRO_REAL(sodium_library, crypto_generichash);
    return real(out, outlen, in, inlen, key, keylen);
}

KAVRO_LOCAL int crypto_sign_verify_detached(const unsigned char* sig, const unsigned char* m, unsigned long long mlen,
                                const unsigned char* pk) {
    KAVRO_REAL(sodium_library, crypto_sign_verify_detached);
    return real(sig, m, mlen, pk);
}

}  // extern "C"
