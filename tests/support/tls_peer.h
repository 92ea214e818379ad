/*
 * tls_peer.h: the runner's end of a TLS link for unit tests: certificates
 * made with openssl in a temporary directory, and an OpenSSL server on
 * 127.0.0.1 whose connections a test scripts, one thread each.
 */
#ifndef TESSIL_TESTS_TLS_PEER_H
#define TESSIL_TESTS_TLS_PEER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

/* A CA and what it signs, in a directory of their own; made once a test
 * program, as the tests only read them. */
struct test_certs {
    std::string dir;
    bool made = false;

    test_certs() {
        char scratch[] = "/tmp/tessil-certs-XXXXXX";
        if (!mkdtemp(scratch)) return;
        dir = scratch;
        made = authority("ca") && authority("other-ca") &&
               issue("runner", "ca", "IP:127.0.0.1,DNS:runner.test") &&
               issue("module", "ca", "DNS:module.test") && issue("stranger", "other-ca", "DNS:module.test");
    }
    ~test_certs() {
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }
    std::string pem(const std::string &name) const { return dir + "/" + name + ".pem"; }
    std::string key(const std::string &name) const { return dir + "/" + name + ".key"; }

  private:
    bool run(const std::string &command) const {
        return system(("cd " + dir + " && " + command + " >/dev/null 2>&1").c_str()) == 0;
    }
    bool authority(const std::string &name) const {
        return run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
                   name + ".key -out " + name + ".pem -days 2 -subj /CN=" + name);
    }
    bool issue(const std::string &name, const std::string &ca, const std::string &alt_names) const {
        std::ofstream(dir + "/" + name + ".ext")
            << "subjectAltName=" << alt_names << "\nextendedKeyUsage=serverAuth,clientAuth\n";
        return run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + name +
                   ".key -out " + name + ".csr -subj /CN=" + name) &&
               run("openssl x509 -req -in " + name + ".csr -CA " + ca + ".pem -CAkey " + ca +
                   ".key -CAcreateserial -days 2 -extfile " + name + ".ext -out " + name + ".pem");
    }
};

inline const test_certs &certs() {
    static test_certs made;
    return made;
}

/* One TLS connection of the runner's end, as a script sees it: blocking
 * reads and writes with a bound. */
struct tls_side {
    SSL *ssl;
    int fd;
    /* Exactly n bytes, or what came before the peer stopped. */
    std::string read(size_t n) {
        std::string got;
        char buffer[16384];
        while (got.size() < n) {
            size_t want = n - got.size() < sizeof buffer ? n - got.size() : sizeof buffer, done = 0;
            if (SSL_read_ex(ssl, buffer, want, &done) != 1) break;
            got.append(buffer, done);
        }
        return got;
    }
    /* One packet: code and payload; code 0 when none came whole. */
    std::pair<char, std::string> packet() {
        std::string head = read(4);
        if (head.size() < 4) return {0, ""};
        size_t n = ((size_t)(unsigned char)head[1] << 16) | ((size_t)(unsigned char)head[2] << 8) |
                   (unsigned char)head[3];
        std::string payload = read(n);
        return {payload.size() == n ? head[0] : (char)0, payload};
    }
    bool write(const std::string &bytes) {
        size_t done = 0;
        return SSL_write_ex(ssl, bytes.data(), bytes.size(), &done) == 1 && done == bytes.size();
    }
};

/* An OpenSSL server on 127.0.0.1 with the runner's certificate: each
 * connection it accepts (up to the scripts given) runs its script on a
 * thread of its own after the handshake; a failed handshake runs nothing.
 * require_client: the module must show a certificate of ca. */
struct tls_runner {
    int listener = -1;
    int port = 0;
    SSL_CTX *ctx = nullptr;
    std::vector<std::function<void(tls_side &)>> scripts;
    std::atomic<int> handshakes{0};
    std::atomic<int> resumed{0};
    std::atomic<int> failed{0};
    std::thread acceptor;
    std::vector<std::thread> served;
    bool hold_handshake = false; // accept, then never answer the handshake

    explicit tls_runner(bool require_client = false, const std::string &certificate = "runner") {
        signal(SIGPIPE, SIG_IGN); // as every host of the module does
        ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_chain_file(ctx, certs().pem(certificate).c_str());
        SSL_CTX_use_PrivateKey_file(ctx, certs().key(certificate).c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_set_session_id_context(ctx, (const unsigned char *)"t", 1);
        if (require_client) {
            SSL_CTX_load_verify_locations(ctx, certs().pem("ca").c_str(), nullptr);
            SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        }
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener, (sockaddr *)&address, sizeof address);
        listen(listener, 16);
        socklen_t length = sizeof address;
        getsockname(listener, (sockaddr *)&address, &length);
        port = ntohs(address.sin_port);
    }

    /* Starts accepting: one connection a script, each within a few seconds. */
    void start() {
        acceptor = std::thread([this] {
            for (size_t i = 0; i < scripts.size(); i++) {
                pollfd watched = {listener, POLLIN, 0};
                if (poll(&watched, 1, 5000) <= 0) return;
                int fd = accept(listener, nullptr, nullptr);
                if (fd < 0) return;
                served.emplace_back([this, fd, i] { serve(fd, scripts[i]); });
            }
        });
    }

    void serve(int fd, const std::function<void(tls_side &)> &script) {
        timeval bound = {5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
        if (hold_handshake) {
            char byte;
            while (recv(fd, &byte, 1, 0) > 0) continue; // until the module gives up
            close(fd);
            return;
        }
        SSL *ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            handshakes++;
            if (SSL_session_reused(ssl)) resumed++;
            tls_side side = {ssl, fd};
            script(side);
            SSL_shutdown(ssl);
        } else {
            failed++;
        }
        SSL_free(ssl);
        close(fd);
    }

    /* Waits for every connection's script to end. */
    void join() {
        if (acceptor.joinable()) acceptor.join();
        for (std::thread &t : served)
            if (t.joinable()) t.join();
    }

    ~tls_runner() {
        join();
        close(listener);
        SSL_CTX_free(ctx);
    }
};

#endif
