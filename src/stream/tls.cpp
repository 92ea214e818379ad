/*
 * tls.cpp: TLS over a runner's link (OpenSSL, as mod_ssl uses): the
 * context a runner's settings make, the handshake of a new connection with
 * the secret after it, sends and receives that never block, and a session
 * per runner that new connections resume.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "stream/stream.h"

/* ---- the socket under TLS ---- */

/* OpenSSL's own socket BIO writes with write(): a runner that went away
 * would raise SIGPIPE in the serving process.  This one sends with
 * MSG_NOSIGNAL, and says "try again" where the socket would block, so that
 * the waits stay the link's. */
static int link_bio_write(BIO *bio, const char *bytes, int n) {
    BIO_clear_retry_flags(bio);
    ssize_t done = send((int)(intptr_t)BIO_get_data(bio), bytes, (size_t)n, MSG_NOSIGNAL);
    if (done < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(bio);
    return (int)done;
}

static int link_bio_read(BIO *bio, char *into, int n) {
    BIO_clear_retry_flags(bio);
    ssize_t got = recv((int)(intptr_t)BIO_get_data(bio), into, (size_t)n, 0);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
    return (int)got;
}

static long link_bio_ctrl(BIO *, int command, long, void *) {
    return command == BIO_CTRL_FLUSH ? 1 : 0; // nothing is held back
}

/* Made with each runner's context and freed with it: the module may be
 * unloaded and loaded again, and nothing of it may outlive its pool. */
static BIO_METHOD *new_bio_method() {
    BIO_METHOD *method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "srun link");
    if (method) {
        BIO_meth_set_write(method, link_bio_write);
        BIO_meth_set_read(method, link_bio_read);
        BIO_meth_set_ctrl(method, link_bio_ctrl);
    }
    return method;
}

/* ---- the context of one runner ---- */

/* Keeps the newest session the runner gave (in TLS 1.3 it comes after the
 * handshake, with the first answer), for the next new connection. */
static int keep_session(SSL *ssl, SSL_SESSION *session) {
    link_security *link = (link_security *)SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl));
    if (!link) return 0;
    lock_acquire(link->lock);
    SSL_SESSION *old = link->session;
    link->session = session;
    lock_release(link->lock);
    if (old) SSL_SESSION_free(old);
    return 1; // the reference is ours now
}

static void free_context(void *data) {
    link_security *link = (link_security *)data;
    if (link->session) SSL_SESSION_free(link->session);
    link->session = nullptr;
    SSL_CTX_free(link->tls);
    link->tls = nullptr;
    BIO_meth_free(link->bio_method);
    link->bio_method = nullptr;
}

/* OpenSSL's reason for the last failure, or fallback. */
static const char *openssl_reason(const char *fallback) {
    unsigned long error = ERR_peek_last_error();
    const char *reason = error ? ERR_reason_error_string(error) : nullptr;
    return reason ? reason : fallback;
}

static int is_address(const char *name) {
    unsigned char bytes[16];
    return inet_pton(AF_INET, name, bytes) == 1 || inet_pton(AF_INET6, name, bytes) == 1;
}

/* The files into ctx: null, or what failed (in p). */
static const char *load_files(SSL_CTX *ctx, const link_security *link, host_pool *p) {
    if (link->ca_file ? SSL_CTX_load_verify_locations(ctx, link->ca_file, nullptr) != 1
                      : SSL_CTX_set_default_verify_paths(ctx) != 1)
        return mem_printf(p, "tls-ca-file %s can't be used: %s", link->ca_file ? link->ca_file : "(system)",
                          openssl_reason("unreadable"));
    if (!link->certificate_file != !link->key_file)
        return "tls-certificate and tls-key go together: a client certificate needs its key";
    if (!link->certificate_file) return nullptr;
    if (SSL_CTX_use_certificate_chain_file(ctx, link->certificate_file) != 1)
        return mem_printf(p, "tls-certificate %s can't be used: %s", link->certificate_file,
                          openssl_reason("unreadable"));
    int loaded = SSL_CTX_use_PrivateKey_file(ctx, link->key_file, SSL_FILETYPE_PEM);
    if (loaded != 1 && ERR_GET_REASON(ERR_peek_last_error()) != X509_R_KEY_VALUES_MISMATCH)
        return mem_printf(p, "tls-key %s can't be used: %s", link->key_file, openssl_reason("unreadable"));
    if (loaded != 1 || SSL_CTX_check_private_key(ctx) != 1)
        return mem_printf(p, "tls-key %s does not match tls-certificate %s", link->key_file,
                          link->certificate_file);
    return nullptr;
}

const char *link_tls_setup(link_security *link, host_pool *p, const char *name) {
    ERR_clear_error();
    BIO_METHOD *method = new_bio_method();
    SSL_CTX *ctx = method ? SSL_CTX_new(TLS_client_method()) : nullptr;
    if (!ctx) {
        BIO_meth_free(method);
        return "TLS can't be set up: no memory";
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // The packets frame every answer, so a connection that ends without
    // close_notify is a closed connection, as over plain TCP.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    X509_VERIFY_PARAM *param = SSL_CTX_get0_param(ctx);
    int named = is_address(name) ? X509_VERIFY_PARAM_set1_ip_asc(param, name)
                                 : X509_VERIFY_PARAM_set1_host(param, name, 0);
    const char *failed =
        named == 1 ? load_files(ctx, link, p) : "tls-name is neither a host name nor an address";
    if (failed) {
        SSL_CTX_free(ctx);
        BIO_meth_free(method);
        ERR_clear_error();
        return failed;
    }
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, keep_session);
    SSL_CTX_set_app_data(ctx, link);
    link->tls = ctx;
    link->bio_method = method;
    link->tls_name = name;
    link->lock = lock_create(p);
    mem_note_cleanup(p, link, free_context);
    return nullptr;
}

/* ---- a connection ---- */

const char *link_failure(link_security *link, char *buffer, size_t size) {
    if (size == 0) return buffer;
    buffer[0] = '\0';
    if (!link) return buffer;
    lock_acquire(link->lock);
    snprintf(buffer, size, "%s", link->failure);
    lock_release(link->lock);
    return buffer;
}

/* Why TLS on ssl failed, into its runner's link->failure for the one log
 * line of the failed connect or exchange: OpenSSL's reason and, for a
 * certificate that did not verify, why not. */
static void note_tls_failure(SSL *ssl, int error_kind, int error, const char *what) {
    link_security *link = (link_security *)SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl));
    if (!link) return;
    char reason[160], text[128];
    if (error_kind == SSL_ERROR_SYSCALL)
        snprintf(reason, sizeof reason, "%s",
                 error ? error_text(error, text, sizeof text) : "the runner closed the connection");
    else
        snprintf(reason, sizeof reason, "%s", openssl_reason("the runner broke off"));
    long verified = SSL_get_verify_result(ssl);
    lock_acquire(link->lock);
    if (verified != X509_V_OK)
        snprintf(link->failure, sizeof link->failure, "%s: %s (certificate: %s)", what, reason,
                 X509_verify_cert_error_string(verified));
    else
        snprintf(link->failure, sizeof link->failure, "%s: %s", what, reason);
    lock_release(link->lock);
}

/* The handshake over stream's socket within bound_ms, resuming the
 * runner's last session when it has one: 1, else 0 with the stream failed. */
static int handshake(srun_stream *stream, link_security *link, long bound_ms) {
    ERR_clear_error();
    SSL *ssl = SSL_new(link->tls);
    BIO *bio = ssl ? BIO_new(link->bio_method) : nullptr;
    if (!bio) {
        SSL_free(ssl);
        stream_fail(stream, STREAM_CONNECT_FAILED, ENOMEM);
        return 0;
    }
    BIO_set_data(bio, (void *)(intptr_t)stream->socket);
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl, bio, bio);
    SSL_set_connect_state(ssl);
    if (!is_address(link->tls_name)) SSL_set_tlsext_host_name(ssl, link->tls_name);
    lock_acquire(link->lock);
    if (link->session) SSL_set_session(ssl, link->session);
    lock_release(link->lock);
    uint64_t deadline = monotonic_now_us() + (uint64_t)(bound_ms > 0 ? bound_ms : 1) * 1000;
    // Each round is one flight of the handshake: a handful.
    for (int round = 0; round < 64; round++) {
        ERR_clear_error();
        int done = SSL_do_handshake(ssl);
        if (done == 1) {
            stream->tls = ssl;
            return 1;
        }
        int kind = SSL_get_error(ssl, done), error = errno;
        if (kind != SSL_ERROR_WANT_READ && kind != SSL_ERROR_WANT_WRITE) {
            note_tls_failure(ssl, kind, kind == SSL_ERROR_SYSCALL ? error : 0, "TLS handshake failed");
            break;
        }
        uint64_t now = monotonic_now_us();
        long left = now < deadline ? (long)((deadline - now + 999) / 1000) : 0;
        int ready = left > 0 ? wait_socket(stream->socket, kind == SSL_ERROR_WANT_WRITE, left) : 0;
        if (ready > 0) continue;
        SSL_free(ssl);
        ERR_clear_error();
        stream_fail(stream, ready == 0 ? STREAM_CONNECT_TIMEOUT : STREAM_CONNECT_FAILED,
                    ready == 0 ? ETIMEDOUT : errno);
        return 0;
    }
    SSL_free(ssl);
    ERR_clear_error();
    stream_fail(stream, STREAM_CONNECT_FAILED, LINK_TLS_ERROR);
    return 0;
}

int link_begin(srun_stream *stream, link_security *link, long bound_ms) {
    if (!link) return 1;
    if (link->tls && !handshake(stream, link, bound_ms)) return 0;
    // Queued, so it leaves with the first request's packets.
    if (link->secret) write_packet(stream, CODE_SECRET, link->secret, link->secret_length);
    return 1;
}

/* ---- sends and receives ---- */

/* A send or receive failed: a system error as over plain TCP, else TLS's
 * own (such as a client certificate the runner refused, which TLS 1.3
 * says only after the handshake), with its reason for the log line. */
static void fail_tls(srun_stream *stream, int kind, int error) {
    if (kind == SSL_ERROR_SYSCALL && error) {
        stream_fail(stream, STREAM_RESET, error);
    } else {
        note_tls_failure(stream->tls, kind, error, "TLS failed");
        stream_fail(stream, STREAM_RESET, LINK_TLS_ERROR);
    }
    ERR_clear_error();
}

ssize_t link_tls_send(srun_stream *stream, const char *bytes, int n, int *for_write) {
    ERR_clear_error();
    size_t written = 0;
    int done = SSL_write_ex(stream->tls, bytes, (size_t)n, &written);
    if (done) return (ssize_t)written;
    int kind = SSL_get_error(stream->tls, done), error = errno;
    if (kind == SSL_ERROR_WANT_WRITE || kind == SSL_ERROR_WANT_READ) {
        *for_write = kind == SSL_ERROR_WANT_WRITE;
        return 0;
    }
    fail_tls(stream, kind, error);
    return -1;
}

ssize_t link_tls_receive(srun_stream *stream, char *into, int n, int *for_write) {
    ERR_clear_error();
    size_t got = 0;
    int done = SSL_read_ex(stream->tls, into, (size_t)n, &got);
    if (done) return (ssize_t)got;
    int kind = SSL_get_error(stream->tls, done), error = errno;
    if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) {
        *for_write = kind == SSL_ERROR_WANT_WRITE;
        return -2;
    }
    if (kind == SSL_ERROR_ZERO_RETURN || (kind == SSL_ERROR_SYSCALL && error == 0)) {
        ERR_clear_error();
        return 0;
    }
    fail_tls(stream, kind, error);
    return -1;
}

int link_tls_idle_closed(srun_stream *stream) {
    ERR_clear_error();
    char byte;
    size_t got = 0;
    int kind = SSL_peek_ex(stream->tls, &byte, 1, &got) ? SSL_ERROR_NONE : SSL_get_error(stream->tls, 0);
    ERR_clear_error();
    if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) return 0;
    // Closed, failed, or data no runner sends between requests: either way
    // the session can't be ended cleanly any more.
    stream_fail(stream, STREAM_CLOSED, 0);
    return 1;
}

int link_tls_pending(const srun_stream *stream) {
    return stream->tls && SSL_has_pending(stream->tls);
}

void link_tls_notify_end(srun_stream *stream) {
    ERR_clear_error();
    (void)SSL_shutdown(stream->tls); // never waits: the socket is non-blocking
    ERR_clear_error();
}

void link_tls_end(ssl_st *tls, int clean) {
    if (!tls) return;
    ERR_clear_error();
    if (clean) (void)SSL_shutdown(tls); // close_notify, if the socket has room; never waits
    SSL_free(tls);
    ERR_clear_error();
}

/* 'X' with an empty payload: tells the runner the connection is done. */
static const char quit_packet[4] = {CODE_QUIT, 0, 0, 0};

void link_quit(int socket, ssl_st *tls) {
    if (!tls) {
        (void)send(socket, quit_packet, sizeof quit_packet, MSG_NOSIGNAL | MSG_DONTWAIT);
        return;
    }
    ERR_clear_error();
    size_t written = 0;
    (void)SSL_write_ex(tls, quit_packet, sizeof quit_packet, &written);
    link_tls_end(tls, 1);
}
