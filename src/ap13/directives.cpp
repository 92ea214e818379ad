/*
 * directives.cpp: the host directives that configure the module, all allowed
 * at server scope only.
 */
#include "ap13/ap13.h"
#include "backend/backend.h"
#include "config/config.h"

/* The host calls each handler with the arguments its kind promises; the table
 * holds them under the one untyped pointer type. */
template <typename Handler>
static cmd_func directive(Handler handler) {
    return reinterpret_cast<cmd_func>(reinterpret_cast<void (*)()>(handler));
}

const command_rec tessil_commands[] = {
    {"TessilConfigFile", directive(set_config_file), nullptr, RSRC_CONF, TAKE1,
     "Pointer to the Tessil configuration file."},
    {"TessilHost", directive(add_primary_host), nullptr, RSRC_CONF, TAKE12, "Servlet runner host."},
    {"TessilBackup", directive(add_backup_host), nullptr, RSRC_CONF, TAKE12, "Servlet runner backup."},
    {"TessilKeepalive", directive(set_keepalive), nullptr, RSRC_CONF, FLAG, "keeps srun connections alive."},
    {"TessilErrorPage", directive(set_error_page), nullptr, RSRC_CONF, TAKE1,
     "Error page when connections fail."},
    {"TessilSpoolBody", directive(set_spool_body), nullptr, RSRC_CONF, FLAG,
     "spools a request body without a length and sends it with its length."},
    {nullptr, nullptr, nullptr, 0, RAW_ARGS, nullptr},
};

static server_config *config_of(cmd_parms *cmd) {
    return get_server_config(cmd->server);
}

/* Reads the named file (relative to the server root) into the server's
 * record; the record's error, if any. */
const char *set_config_file(cmd_parms *cmd, void *, const char *path) {
    return config_file_directive(config_of(cmd), ap_server_root_relative(cmd->pool, path));
}

const char *add_primary_host(cmd_parms *cmd, void *, const char *host, const char *port) {
    return runner_directive(config_of(cmd), host, port, 0);
}

const char *add_backup_host(cmd_parms *cmd, void *, const char *host, const char *port) {
    return runner_directive(config_of(cmd), host, port, 1);
}

/* Accepted for compatibility: idle connections are reused either way. */
const char *set_keepalive(cmd_parms *, void *, int) {
    return nullptr;
}

const char *set_error_page(cmd_parms *, void *, const char *url) {
    replace_directive_error_page(url);
    return nullptr;
}

const char *set_spool_body(cmd_parms *cmd, void *, int flag) {
    return spool_directive(config_of(cmd), flag);
}
