/*
 * config_link.cpp: a runner's secret and TLS settings from the
 * configuration file.  Whatever can't be used stops the server at start,
 * with the file and line: a runner that silently spoke in the clear, or
 * without its secret, would be found out only by its Tomcat's refusals.
 */
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <initializer_list>
#include <new>

#include "backend/backend.h"
#include "config.h"

/* The node of a setting that is set with a value, else null. */
static const config_node *set_node(config_node *first, const char *name) {
    const config_node *node = find_child(first, name);
    return node && node->value && node->value[0] ? node : nullptr;
}

/* path as written, or joined to the directory of the file node stands in. */
static const char *setting_path(server_config *config, const config_node *node) {
    const char *path = node->value;
    if (is_absolute_path(path) || !node->file) return path;
    const char *slash = strrchr(node->file, '/');
    if (!slash) return path;
    return mem_printf(config->pool, "%.*s/%s", (int)(slash - node->file), node->file, path);
}

static void refuse(server_config *config, const config_node *node, const char *text) {
    report_error(config, "%s:%d: %s", node->file, node->line, text);
}

/* The secret a secret file holds, its line end dropped: 1, or 0 refused.
 * Only its owner may read it: a secret others can read proves nothing. */
static int read_secret_file(server_config *config, const config_node *node, link_security *link) {
    const char *path = setting_path(config, node);
    char reason[128];
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        refuse(config, node,
               mem_printf(config->pool, "secret-file %s can't be read: %s", printable_text(config, path),
                          error_text(errno, reason, sizeof reason)));
        return 0;
    }
    struct stat st;
    const char *wrong = nullptr;
    if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode))
        wrong = "is not a regular file";
    else if (st.st_mode & (S_IRWXG | S_IRWXO))
        wrong = mem_printf(config->pool,
                           "may be read by others than its owner (mode %04o): allow its owner "
                           "alone (chmod 600)",
                           (unsigned)(st.st_mode & 07777));
    char *secret = (char *)pool_alloc(config, LINK_SECRET_MAX + 2);
    ssize_t got = 0;
    while (!wrong && got <= LINK_SECRET_MAX) {
        ssize_t n = read(fd, secret + got, (size_t)(LINK_SECRET_MAX + 1 - got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            wrong = mem_printf(config->pool, "can't be read: %s", error_text(errno, reason, sizeof reason));
        if (n <= 0) break;
        got += n;
    }
    close(fd);
    while (!wrong && got > 0 && (secret[got - 1] == '\n' || secret[got - 1] == '\r')) got--;
    if (!wrong && got == 0) wrong = "is empty";
    if (!wrong && got > LINK_SECRET_MAX)
        wrong = mem_printf(config->pool, "holds more than %d bytes", LINK_SECRET_MAX);
    if (wrong) {
        refuse(config, node,
               mem_printf(config->pool, "secret-file %s %s", printable_text(config, path), wrong));
        return 0;
    }
    link->secret = secret;
    link->secret_length = (int)got;
    link->secret_file = path;
    return 1;
}

/* The runner's secret, from the file or a file it names: 1, or 0 refused. */
static int read_secret(server_config *config, config_node *first, link_security *link) {
    const config_node *inline_secret = set_node(first, "secret");
    const config_node *file = set_node(first, "secret-file");
    if (inline_secret && file) {
        refuse(config, file, "secret and secret-file can't both be set: give the secret once");
        return 0;
    }
    if (file) return read_secret_file(config, file, link);
    if (!inline_secret) return 1;
    size_t length = strlen(inline_secret->value);
    if (length > LINK_SECRET_MAX) {
        refuse(config, inline_secret,
               mem_printf(config->pool, "secret holds more than %d bytes", LINK_SECRET_MAX));
        return 0;
    }
    link->secret = inline_secret->value;
    link->secret_length = (int)length;
    return 1;
}

static const char *const tls_files[] = {"tls-ca-file", "tls-name", "tls-certificate", "tls-key"};

/* on (1), off (0), or -1 for any other word. */
static int switch_value(const char *text) {
    static const char *const on[] = {"on", "true", "yes"};
    static const char *const off[] = {"off", "false", "no"};
    for (const char *word : on)
        if (strcmp(text, word) == 0) return 1;
    for (const char *word : off)
        if (strcmp(text, word) == 0) return 0;
    return -1;
}

/* The setting a message about TLS begins with, among settings, so that it
 * points at that setting's line; else fallback. */
static const config_node *setting_named(const char *message, const config_node *fallback,
                                        std::initializer_list<const config_node *> settings) {
    for (const config_node *node : settings) {
        size_t length = node ? strlen(node->name) : 0;
        if (node && strncmp(message, node->name, length) == 0 && message[length] == ' ') return node;
    }
    return fallback;
}

/* The runner's TLS: 1 (also when it has none), or 0 refused. */
static int read_tls(server_config *config, config_node *first, const srun_entry *entry, link_security *link) {
    const config_node *tls = set_node(first, "tls");
    int on = tls ? switch_value(tls->value) : 0;
    if (on < 0) {
        refuse(
            config, tls,
            mem_printf(config->pool, "tls must be on or off, not '%s'", printable_text(config, tls->value)));
        return 0;
    }
    if (!on) {
        for (const char *name : tls_files) {
            if (const config_node *node = set_node(first, name)) {
                // Settings for TLS without it would leave the link in the clear unnoticed.
                refuse(config, node, mem_printf(config->pool, "%s is set, but tls is not on", name));
                return 0;
            }
        }
        return 1;
    }
    const config_node *ca = set_node(first, "tls-ca-file"), *name = set_node(first, "tls-name");
    const config_node *certificate = set_node(first, "tls-certificate"), *key = set_node(first, "tls-key");
    link->ca_file = ca ? setting_path(config, ca) : nullptr;
    link->certificate_file = certificate ? setting_path(config, certificate) : nullptr;
    link->key_file = key ? setting_path(config, key) : nullptr;
    const char *failed = link_tls_setup(link, config->pool, name ? name->value : srun_host(entry));
    if (failed)
        refuse(config, setting_named(failed, tls, {ca, name, certificate, key}),
               printable_text(config, failed));
    return !failed;
}

void load_link_security(server_config *config, config_node *first, srun_entry *entry) {
    link_security read;
    if (!read_secret(config, first, &read)) return;
    if (!read.secret && !set_node(first, "tls")) {
        read_tls(config, first, entry, &read); // refuses TLS settings without tls
        return;
    }
    // The context points back at the record: it is made where it stays.
    link_security *link = new (pool_alloc(config, sizeof(link_security))) link_security(read);
    if (!read_tls(config, first, entry, link) || (!link->secret && !link->tls)) return;
    set_runner_link(config, entry, link);
}
