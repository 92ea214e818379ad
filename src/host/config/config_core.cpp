// The host's own directives and sections.
#include "host.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include <apr_tables.h>

namespace {

// host_private is an untyped pointer on server_rec, so handlers that need the document root,
// environment or section list get at them through this cast. It relies on parms->server, which is
// swapped while a virtual host's lines are read.
host_server *hs_of(cmd_parms *parms) {
    return static_cast<host_server *>(parms->server->host_private);
}

// Gives null in the main server and an error text in a virtual host. Handlers call it before they
// write to g_host, since that state is shared by all servers and a virtual host would change it
// for the others.
const char *main_only(cmd_parms *parms) {
    if (!parms->server->is_virtual) return nullptr;
    return ap_psprintf(parms->pool, "%s cannot occur within <VirtualHost> section", parms->cmd->name);
}

// A whole number in [lo, hi] into *out.  Null, or the error text.
const char *number(cmd_parms *parms, const char *arg, long lo, long hi, int *out) {
    char *end;
    // strtol leaves end at the first character it did not use, so "30s" stops at the s and fails
    // the test below.
    long v = strtol(arg, &end, 10);
    // The empty string needs its own test, because strtol reads it as 0 with nothing left over. On
    // failure *out keeps its old value.
    if (!*arg || *end || v < lo || v > hi)
        return ap_psprintf(parms->pool, "%s must be a number between %ld and %ld", parms->cmd->name, lo, hi);
    *out = static_cast<int>(v);
    return nullptr;
}

// "[addr:]port", "addr", "*" or "*:port" into addr/port.  0, or -1.
int parse_address(const char *text, int need_port, unsigned int *addr, unsigned short *port) {
    // The last colon splits host from port. The port is returned in host byte order, the address
    // in network order.
    const char *colon = strrchr(text, ':');
    char host[256];
    size_t hl = colon ? static_cast<size_t>(colon - text) : strlen(text);
    const char *port_text = colon ? colon + 1 : nullptr;
    // A bare number is a port only where a port is required: "8080" then means any address, port
    // 8080. Where it is optional, the same text is taken as a host. Empty text also gets here, and
    // fails below on its empty port.
    if (need_port && !colon && strspn(text, "0123456789") == strlen(text)) {
        hl = 0;
        port_text = text;
    }
    // Leaves room for the terminating null, so a host part of 255 characters still fits.
    if (hl >= sizeof host) return -1;
    memcpy(host, text, hl);
    host[hl] = '\0';
    *port = 0;
    if (port_text) {
        char *end;
        long p = strtol(port_text, &end, 10);
        // An optional port may be 0, which equals giving none. A colon with nothing after it is
        // refused in both cases.
        if (!*port_text || *end || p < (need_port ? 1 : 0) || p > 65535) return -1;
        *port = static_cast<unsigned short>(p);
    } else if (need_port) {
        return -1;
    }
    // An empty host part comes from a bare port or from ":80", and means any address, as "*" does.
    if (hl == 0 || strcmp(host, "*") == 0 || strcmp(host, "_default_") == 0) {
        *addr = htonl(INADDR_ANY);
        return 0;
    }
    struct in_addr in;
    // A dotted address is taken as it stands, so only real names reach the resolver.
    if (inet_pton(AF_INET, host, &in) == 1) {
        *addr = in.s_addr;
        return 0;
    }
    struct addrinfo hints, *res = nullptr;
    memset(&hints, 0, sizeof hints);
    // Limiting the lookup to IPv4 is what makes the cast to sockaddr_in below valid.
    hints.ai_family = AF_INET;
    // Only the first address found is used, even if the name has several.
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return -1;
    *addr = reinterpret_cast<struct sockaddr_in *>(res->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(res);
    return 0;
}

const char *set_server_root(cmd_parms *parms, void *, const char *arg) {
    if (const char *e = main_only(parms)) return e;
    struct stat st;
    // The directory is checked as written, against the current directory if it is relative.
    if (stat(arg, &st) != 0 || !S_ISDIR(st.st_mode)) return "ServerRoot must be a valid directory";
    char *root = ap_pstrdup(parms->pool, arg);
    // Trailing slashes are cut, but n > 1 keeps a lone "/" whole.
    size_t n = strlen(root);
    while (n > 1 && root[n - 1] == '/') root[--n] = '\0';
    // A relative root is made absolute, so it no longer depends on the current directory: "srv"
    // read in /home becomes /home/srv. If getcwd fails, it stays relative.
    if (root[0] != '/') {
        char cwd[HOST_PATH_MAX];
        if (getcwd(cwd, sizeof cwd)) root = ap_pstrcat(parms->pool, cwd, "/", root, nullptr);
    }
    g_host.server_root = root;
    return nullptr;
}

// Each Listen adds one address to the list. A single entry is enough to stop host_finish_config
// from adding its default one.
const char *set_listen(cmd_parms *parms, void *, const char *arg) {
    if (const char *e = main_only(parms)) return e;
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    unsigned short port = 0;
    if (parse_address(arg, 1, &sa.sin_addr.s_addr, &port) < 0)
        return ap_psprintf(parms->pool, "Listen: invalid address or port: %s", arg);
    // Only the port is converted here, as parse_address already stores the address in network
    // order.
    sa.sin_port = htons(port);
    *static_cast<struct sockaddr_in *>(
        apr_array_push(reinterpret_cast<apr_array_header_t *>(g_host.listens))) = sa;
    return nullptr;
}

const char *set_server_name(cmd_parms *parms, void *, const char *arg) {
    const char *colon = strrchr(arg, ':');
    // A colon followed by a "]" lies inside a bracketed address and starts no port, so "[::1]" is
    // kept whole as the name.
    if (colon && !strchr(colon, ']')) {
        int port = 0;
        // number's own text is replaced by one that speaks of the port. For "web:8080" the port
        // becomes 8080 and the name is the 3 characters before the colon.
        if (number(parms, colon + 1, 1, 65535, &port)) return "ServerName: invalid port";
        parms->server->port = static_cast<unsigned short>(port);
        parms->server->server_hostname = ap_pstrndup(parms->pool, arg, static_cast<int>(colon - arg));
    } else {
        parms->server->server_hostname = ap_pstrdup(parms->pool, arg);
    }
    return nullptr;
}

// The table lists this as ITERATE, so it runs once for each name on the line and appends one each
// time.
const char *add_server_alias(cmd_parms *parms, void *, const char *arg) {
    if (!parms->server->is_virtual) return "ServerAlias only used in <VirtualHost>";
    *static_cast<char **>(apr_array_push(reinterpret_cast<apr_array_header_t *>(parms->server->names))) =
        ap_pstrdup(parms->pool, arg);
    return nullptr;
}

const char *set_server_admin(cmd_parms *parms, void *, const char *arg) {
    parms->server->server_admin = ap_pstrdup(parms->pool, arg);
    return nullptr;
}

const char *set_document_root(cmd_parms *parms, void *, const char *arg) {
    char *root = ap_server_root_relative(parms->pool, arg);
    size_t n = strlen(root);
    while (n > 1 && root[n - 1] == '/') root[--n] = '\0';
    struct stat st;
    // A missing directory is only a warning: the path is stored all the same and reading goes on.
    if (stat(root, &st) != 0 || !S_ISDIR(st.st_mode))
        fprintf(stderr, "Warning: DocumentRoot [%s] does not exist\n", root);
    hs_of(parms)->document_root = root;
    return nullptr;
}

const char *load_module(cmd_parms *parms, void *, const char *name, const char *path) {
    if (const char *e = main_only(parms)) return e;
    return host_load_module(parms, name, path);
}

// One handler serves several directives and tells them apart by the name in the command table. The
// lower bounds are 0 or more, which leaves negative values free to mean "not set" in
// host_finish_config.
const char *set_int(cmd_parms *parms, void *, const char *arg) {
    server_rec *s = parms->server;
    const char *n = parms->cmd->name;
    if (strcasecmp(n, "Timeout") == 0) return number(parms, arg, 1, 86400, &s->timeout);
    if (strcasecmp(n, "KeepAliveTimeout") == 0) return number(parms, arg, 1, 86400, &s->keep_alive_timeout);
    if (strcasecmp(n, "MaxKeepAliveRequests") == 0) return number(parms, arg, 0, 1000000, &s->keep_alive_max);
    if (strcasecmp(n, "LimitRequestBody") == 0) return number(parms, arg, 0, 0x7fffffff, &s->limit_req_body);
    // The directives above belong to one server and may stand in a virtual host; those below are
    // stored in g_host and may not.
    if (const char *e = main_only(parms)) return e;
    if (strcasecmp(n, "StartServers") == 0) return number(parms, arg, 1, 256, &g_host.start_servers);
    // The name is not tested here, so a directive newly mapped to set_int needs its own branch
    // above, or its value would land in this field.
    return number(parms, arg, 0, 0x7fffffff, &g_host.max_requests_per_child);
}

const char *set_keep_alive(cmd_parms *parms, void *, const char *arg) {
    if (strcasecmp(arg, "on") == 0)
        parms->server->keep_alive = 1;
    else if (strcasecmp(arg, "off") == 0)
        parms->server->keep_alive = 0;
    else
        return "KeepAlive must be On or Off";
    return nullptr;
}

const char *set_hostname_lookups(cmd_parms *, void *, const char *arg) {
    // "double" is accepted but has the same effect as "on".
    if (strcasecmp(arg, "on") == 0 || strcasecmp(arg, "double") == 0)
        g_host.hostname_lookups = 1;
    else if (strcasecmp(arg, "off") == 0)
        g_host.hostname_lookups = 0;
    else
        return "parameter must be 'on', 'off', or 'double'";
    return nullptr;
}

const char *set_env(cmd_parms *parms, void *, const char *name, const char *value) {
    // With one argument run_take passes a null value, which is stored as an empty string.
    ap_table_set(hs_of(parms)->env, name, value ? value : "");
    return nullptr;
}

const char *set_handler(cmd_parms *parms, void *, const char *arg) {
    // host_dir_section appends a section before reading its lines, so the section being read is
    // the last one in the list.
    host_section *sec = hs_of(parms)->sections;
    while (sec && sec->next) sec = sec->next;
    // Outside a section the last entry is one already closed; the null path is what keeps it from
    // being changed.
    if (!sec || !parms->path) return "SetHandler not allowed here";
    // "none" stores null, the same as a section with no SetHandler.
    sec->handler = strcasecmp(arg, "none") == 0 ? nullptr : ap_pstrdup(parms->pool, arg);
    return nullptr;
}

const char *set_log(cmd_parms *parms, void *, const char *arg) {
    if (const char *e = main_only(parms)) return e;
    const char *n = parms->cmd->name;
    // The argument comes from the temporary pool, so it is copied into the configuration pool
    // before g_host keeps it.
    const char *v = ap_pstrdup(parms->pool, arg);
    if (strcasecmp(n, "ErrorLog") == 0)
        g_host.error_log = v;
    else if (strcasecmp(n, "TransferLog") == 0)
        g_host.transfer_log = v;
    else if (strcasecmp(n, "LogFormat") == 0)
        g_host.log_format = v;
    else
        g_host.pid_file = v;
    return nullptr;
}

const char *set_log_level(cmd_parms *parms, void *, const char *arg) {
    // The position is the stored level, "emerg" being 0, "warn" 4 and "debug" 7, so the order must
    // not change.
    static const char *const names[] = {"emerg", "alert", "crit", "error", "warn", "notice", "info", "debug"};
    for (int i = 0; i < 8; i++) {
        if (strcasecmp(arg, names[i]) == 0) {
            parms->server->loglevel = i;
            return nullptr;
        }
    }
    return "LogLevel requires level keyword: one of emerg/alert/crit/error/warn/notice/info/debug";
}

const char *include(cmd_parms *parms, void *dir_config, const char *arg) {
    // An included file continues the scope it is named in: inside a section its lines go to that
    // section's configs, elsewhere to the server's defaults.
    return host_include(parms, parms->path ? dir_config : parms->server->lookup_defaults, arg);
}

// The directive is accepted and its argument count still checked, but it has no effect.
const char *ignore(cmd_parms *, void *, const char *) {
    return nullptr;
}

} // namespace

const char *host_virtual_host_section(cmd_parms *parms, void *, const char *args);
const char *host_dir_section(cmd_parms *parms, void *, const char *args);

// Handlers differ in their parameters but share one field type. They must be cast back to their
// real type before the call, which host_run_directive chooses by args_how, so each entry's kind
// has to match its function's signature.
template <class F>
cmd_func to_cmd(F f) {
    return reinterpret_cast<cmd_func>(reinterpret_cast<void (*)(void)>(f));
}
// The arguments are in reading order; the macro swaps where and how to suit command_rec.
#define CMD(name, fn, how, where, help)                                                                      \
    { name, to_cmd(fn), nullptr, where, how, help }
#define SRV RSRC_CONF

const command_rec *host_core_commands(void) {
    // find_command searches this table before the modules' tables, so a name listed here hides a
    // module's directive of that name. Section names have no ">", and the null name ends the
    // search.
    static const command_rec cmds[] = {
        CMD("ServerRoot", set_server_root, TAKE1, SRV, "a directory"),
        CMD("Listen", set_listen, TAKE1, SRV, "a port number or an address:port"),
        CMD("ServerName", set_server_name, TAKE1, SRV, "the host name of the server, with an optional port"),
        CMD("ServerAlias", add_server_alias, ITERATE, SRV, "further names of a virtual host"),
        CMD("ServerAdmin", set_server_admin, TAKE1, SRV, "an e-mail address"),
        CMD("DocumentRoot", set_document_root, TAKE1, SRV, "the root directory of the document tree"),
        CMD("LoadModule", load_module, TAKE2, SRV, "a module name and the file it is in"),
        CMD("Timeout", set_int, TAKE1, SRV, "seconds a request may take"),
        CMD("KeepAlive", set_keep_alive, TAKE1, SRV, "On or Off"),
        CMD("KeepAliveTimeout", set_int, TAKE1, SRV, "seconds to wait for the next request"),
        CMD("MaxKeepAliveRequests", set_int, TAKE1, SRV, "requests per connection, 0 for no limit"),
        CMD("LimitRequestBody", set_int, TAKE1, SRV, "bytes a request body may have, 0 for no limit"),
        CMD("StartServers", set_int, TAKE1, SRV, "number of child processes"),
        CMD("MaxRequestsPerChild", set_int, TAKE1, SRV, "connections a child serves, 0 for no limit"),
        CMD("HostnameLookups", set_hostname_lookups, TAKE1, SRV, "On or Off"),
        CMD("SetEnv", set_env, TAKE12, SRV | OR_FILEINFO, "an environment variable name and optional value"),
        CMD("SetHandler", set_handler, TAKE1, ACCESS_CONF | OR_FILEINFO, "a handler name"),
        CMD("ErrorLog", set_log, TAKE1, SRV, "the file errors are logged to"),
        CMD("TransferLog", set_log, TAKE1, SRV, "the file requests are logged to"),
        CMD("LogFormat", set_log, TAKE1, SRV,
            "the transfer log's line: %h %l %u %t %r %s %>s %b %m %U %q %T %{note}n %{header}i %{header}o"),
        CMD("PidFile", set_log, TAKE1, SRV, "the file the server's process id is written to"),
        CMD("LogLevel", set_log_level, TAKE1, SRV, "the least severe level logged"),
        CMD("Include", include, TAKE1, SRV | ACCESS_CONF | OR_ALL, "a file or wildcard of files"),
        CMD("NameVirtualHost", ignore, TAKE1, SRV, "an address"),
        CMD("<VirtualHost", host_virtual_host_section, RAW_ARGS, SRV, "addresses of the virtual host"),
        CMD("<Directory", host_dir_section, TAKE1, SRV, "a directory path"),
        CMD("<Location", host_dir_section, TAKE1, SRV, "a URL prefix"),
        CMD("<Files", host_dir_section, TAKE1, SRV | ACCESS_CONF, "a file name or wildcard"),
        {nullptr, nullptr, nullptr, 0, RAW_ARGS, nullptr},
    };
    return cmds;
}

// <VirtualHost addr[:port] ...>: a new server record read up to its end.
const char *host_virtual_host_section(cmd_parms *parms, void *, const char *args) {
    if (parms->server->is_virtual) return "<VirtualHost> cannot occur within <VirtualHost> section";
    if (parms->path) return "<VirtualHost> cannot occur within a <Directory>, <Location> or <Files> section";
    server_rec *s = host_make_server(parms->pool, 1);
    host_server *hs = static_cast<host_server *>(s->host_private);
    s->defn_name = parms->config_name;
    s->defn_line_number = parms->config_line;
    const char *rest = args;
    // A word takes at least two characters with its separator, except the last, so half the length
    // plus one is enough: "a b c" has 5 characters and gets 3 slots.
    hs->addrs =
        static_cast<host_vaddr *>(ap_pcalloc(parms->pool, sizeof(host_vaddr) * (strlen(args) / 2 + 1)));
    while (*rest) {
        const char *w = host_getword(parms->temp_pool, &rest);
        host_vaddr *a = &hs->addrs[hs->naddrs];
        // The port is optional here and stays 0 when left out.
        if (parse_address(w, 0, &a->addr, &a->port) < 0)
            return ap_psprintf(parms->pool, "Cannot resolve host name %s --- ignoring!", w);
        hs->naddrs++;
    }
    if (hs->naddrs == 0) return "<VirtualHost> requires at least one address";
    // The server joins the end of the list only once its addresses have been read, which keeps
    // file order and leaves a host with a bad address out.
    server_rec **tail = &g_host.main_server->next;
    while (*tail) tail = &(*tail)->next;
    *tail = s;
    server_rec *outer = parms->server;
    // Handlers write to parms->server, so it points at the new host while its lines are read and
    // is put back even after an error.
    parms->server = s;
    const char *err = host_process_lines(parms, s->lookup_defaults, "</VirtualHost>");
    parms->server = outer;
    return err;
}

// <Directory>, <Location>, <Files>: a section of the current server.
const char *host_dir_section(cmd_parms *parms, void *, const char *arg) {
    const char *name = parms->cmd->name;
    // <Files> passes the override check inside a section, so nesting has to be refused here.
    if (parms->path) return ap_psprintf(parms->pool, "%s> cannot occur within another section", name);
    host_section *sec = static_cast<host_section *>(ap_pcalloc(parms->pool, sizeof(host_section)));
    sec->kind = strcasecmp(name, "<Location") == 0    ? SECTION_LOCATION
                : strcasecmp(name, "<Directory") == 0 ? SECTION_DIRECTORY
                                                      : SECTION_FILES;
    sec->path = sec->kind == SECTION_DIRECTORY ? ap_server_root_relative(parms->pool, arg)
                                               : ap_pstrdup(parms->pool, arg);
    sec->dir_config = host_make_conf_vector(parms->pool);
    // Modules create their configs before the first line is read. Slot i is later looked up
    // through the module's module_index, so the two must agree.
    for (int i = 0; i < g_host.nmodules; i++) {
        module *m = g_host.modules[i];
        if (m->create_dir_config)
            sec->dir_config[i] = m->create_dir_config(parms->pool, const_cast<char *>(sec->path));
    }
    // Appending keeps file order, and set_handler needs the open section to be the last.
    host_section **tail = &hs_of(parms)->sections;
    while (*tail) tail = &(*tail)->next;
    *tail = sec;
    // Each inner line overwrites cmd and info as well, so the whole record is saved and not just
    // the path.
    cmd_parms saved = *parms;
    parms->path = const_cast<char *>(sec->path);
    // Without RSRC_CONF, directives such as Listen and LoadModule are refused inside a section, so
    // the module list cannot grow while one is read.
    parms->override = ACCESS_CONF | OR_ALL;
    const char *err = host_process_lines(parms, sec->dir_config,
                                         ap_pstrcat(parms->temp_pool, "</", name + 1, ">", nullptr));
    // The line count must stay where reading stopped, not jump back to the opening line.
    saved.config_line = parms->config_line;
    *parms = saved;
    return err;
}

// Virtual hosts take what they did not set from the main server.
// m's record on virtual host s, made at s's first directive of m.
void host_server_config(pool *p, server_rec *s, module *m) {
    void **sc = static_cast<void **>(s->module_config);
    // A record is made only once. A slot left null tells share_module_configs that this host used
    // none of the module's directives.
    if (!sc[m->module_index] && m->create_server_config) sc[m->module_index] = m->create_server_config(p, s);
}

// As the classic API decides: a virtual host without a module's
// directives uses the main server's record of that module; one with them
// keeps its own, merged with the main server's where the module merges.
static void share_module_configs(pool *p, server_rec *main_server, server_rec *s) {
    void **base = static_cast<void **>(main_server->module_config);
    void **own = static_cast<void **>(s->module_config);
    for (int i = 0; i < g_host.nmodules; i++) {
        module *m = g_host.modules[i];
        // The main server's record goes first into the merge and the host's own second. Without a
        // merge function, the host's own record stands alone.
        if (!own[i])
            own[i] = base[i];
        else if (m->merge_server_config)
            own[i] = m->merge_server_config(p, base[i], own[i]);
    }
}

// Runs after the whole configuration is read, so a main server setting reaches virtual hosts even
// when it comes after them in the file.
const char *host_finish_config(pool *p) {
    server_rec *m = g_host.main_server;
    host_server *mh = static_cast<host_server *>(m->host_private);
    // The main server's own defaults are filled first, because the loop below copies from them.
    if (!mh->document_root) mh->document_root = ap_server_root_relative(p, "htdocs");
    if (!m->server_hostname) m->server_hostname = ap_pstrdup(p, "localhost");
    for (server_rec *s = m->next; s; s = s->next) {
        host_server *hs = static_cast<host_server *>(s->host_private);
        if (!hs->document_root) hs->document_root = mh->document_root;
        if (!s->server_hostname) s->server_hostname = m->server_hostname;
        // Negative means not set. Zero is a real value, such as KeepAlive Off, and must not be
        // replaced.
        if (s->timeout < 0) s->timeout = m->timeout;
        if (s->keep_alive_timeout < 0) s->keep_alive_timeout = m->keep_alive_timeout;
        if (s->keep_alive_max < 0) s->keep_alive_max = m->keep_alive_max;
        if (s->limit_req_body < 0) s->limit_req_body = m->limit_req_body;
        if (s->keep_alive < 0) s->keep_alive = m->keep_alive;
        if (s->loglevel < 0) s->loglevel = m->loglevel;
        // A port from ServerName wins; otherwise the first address gives it, which may still be 0.
        if (!s->port && s->is_virtual && static_cast<host_server *>(s->host_private)->naddrs)
            s->port = hs->addrs[0].port;
        if (apr_is_empty_table(hs->env))
            hs->env = mh->env;
        else
            hs->env = apr_table_overlay(p, mh->env, hs->env);
        share_module_configs(p, m, s);
    }
    // With no Listen at all, one entry is added for the default HTTP port; the zeroed address
    // means any interface.
    if (g_host.listens->nelts == 0) {
        struct sockaddr_in sa;
        memset(&sa, 0, sizeof sa);
        sa.sin_family = AF_INET;
        sa.sin_port = htons(DEFAULT_HTTP_PORT);
        *static_cast<struct sockaddr_in *>(
            apr_array_push(reinterpret_cast<apr_array_header_t *>(g_host.listens))) = sa;
    }
    return nullptr;
}
