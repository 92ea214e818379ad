// Server records, the module list and the process-wide configuration state.
#include "host.h"

#include <apr_tables.h>
#include <string.h>

host_config g_host = {};

int ap_configtestonly = 0;

namespace {
// The names of -D, fixed once the command line is read.
const char *defines[HOST_MAX_DEFINES];
int ndefines = 0;
} // namespace

void host_add_define(const char *name) {
    if (ndefines < HOST_MAX_DEFINES) defines[ndefines++] = name;
}

int ap_exists_config_define(const char *name) {
    for (int i = 0; i < ndefines; i++)
        if (strcmp(defines[i], name) == 0) return 1;
    return 0;
}

void host_reset_config(void) {
    g_host.main_server = nullptr;
    g_host.server_root = nullptr;
    g_host.version = nullptr;
    g_host.nmodules = 0;
    g_host.start_servers = 5;
    g_host.max_requests_per_child = 0;
    g_host.hostname_lookups = 0;
    g_host.pid_file = nullptr;
    g_host.error_log = nullptr;
    g_host.transfer_log = nullptr;
    g_host.log_format = nullptr;
    g_host.transfer_fd = -1;
    g_host.listens = nullptr;
}

void **host_make_conf_vector(pool *p) {
    return static_cast<void **>(ap_pcalloc(p, sizeof(void *) * HOST_MAX_MODULES));
}

// Gives m its slot; a module already in the list keeps it.
void host_add_module(module *m) {
    for (int i = 0; i < g_host.nmodules; i++)
        if (g_host.modules[i] == m) return;
    if (g_host.nmodules >= HOST_MAX_MODULES) return;
    m->module_index = g_host.nmodules;
    g_host.modules[g_host.nmodules++] = m;
}

// A server record with the host defaults; -1 marks what a virtual host
// later takes from the main server.
server_rec *host_make_server(pool *p, int is_virtual) {
    server_rec *s = static_cast<server_rec *>(ap_pcalloc(p, sizeof(server_rec)));
    host_server *hs = static_cast<host_server *>(ap_pcalloc(p, sizeof(host_server)));
    s->is_virtual = is_virtual;
    s->module_config = host_make_conf_vector(p);
    s->lookup_defaults = host_make_conf_vector(p);
    s->names = reinterpret_cast<array_header *>(apr_array_make(p, 2, sizeof(char *)));
    s->loglevel = is_virtual ? -1 : APLOG_WARNING;
    s->timeout = is_virtual ? -1 : 300;
    s->keep_alive_timeout = is_virtual ? -1 : 15;
    s->keep_alive_max = is_virtual ? -1 : 100;
    s->keep_alive = is_virtual ? -1 : 1;
    s->limit_req_line = HOST_LINE_LIMIT;
    s->limit_req_fieldsize = HOST_LINE_LIMIT;
    s->limit_req_fields = HOST_FIELD_LIMIT;
    // Apache httpd's default since 2.4.54: a spooled body is bounded.
    s->limit_req_body = is_virtual ? -1 : HOST_BODY_LIMIT;
    hs->env = ap_make_table(p, 4);
    s->host_private = hs;
    for (int i = 0; i < g_host.nmodules; i++) {
        module *m = g_host.modules[i];
        // A virtual host gets a module's record at its first directive of
        // that module (host_server_config); without one it shares the
        // main server's.
        if (m->create_server_config && !is_virtual)
            static_cast<void **>(s->module_config)[i] = m->create_server_config(p, s);
        if (m->create_dir_config)
            static_cast<void **>(s->lookup_defaults)[i] = m->create_dir_config(p, nullptr);
    }
    return s;
}

extern "C" {

void *ap_get_module_config(void *conf_vector, module *m) {
    if (!conf_vector || !m || m->module_index < 0) return nullptr;
    return static_cast<void **>(conf_vector)[m->module_index];
}

void ap_set_module_config(void *conf_vector, module *m, void *val) {
    if (!conf_vector || !m || m->module_index < 0) return;
    static_cast<void **>(conf_vector)[m->module_index] = val;
}

char *ap_server_root_relative(pool *p, const char *fname) {
    if (!fname) return nullptr;
    if (fname[0] == '/' || !g_host.server_root) return ap_pstrdup(p, fname);
    return ap_pstrcat(p, g_host.server_root, "/", fname, nullptr);
}

void ap_add_version_component(const char *component) {
    if (!component || !*component) return;
    static pool *fallback = nullptr; // before any configuration (unit tests)
    pool *p = g_host.pconf;
    if (!p) p = fallback ? fallback : (fallback = ap_make_sub_pool(nullptr));
    g_host.version = ap_pstrcat(p, ap_get_server_version(), " ", component, nullptr);
}

const char *ap_get_server_version(void) {
    return g_host.version ? g_host.version : "tessil-httpd/" TESSIL_VERSION;
}

} // extern "C"
