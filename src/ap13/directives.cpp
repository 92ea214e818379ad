/*
 * directives.cpp: the host directives that configure the module, all allowed
 * at server scope only.
 */
#include <stdlib.h>

#include "backend/backend.h"
#include "config/config.h"
#include "module/tessil.h"

/* The host calls each handler with the arguments its kind promises; the table
 * holds them under the one untyped pointer type. */
template <typename Handler> static cmd_func directive(Handler handler)
{
    return reinterpret_cast<cmd_func>(reinterpret_cast<void (*)()>(handler));
}

const command_rec tessil_commands[] = {
    {"TessilConfigFile", directive(set_config_file), nullptr, RSRC_CONF, TAKE1,
     "Pointer to the Tessil configuration file."},
    {"TessilHost", directive(add_primary_host), nullptr, RSRC_CONF, TAKE12,
     "Servlet runner host."},
    {"TessilBackup", directive(add_backup_host), nullptr, RSRC_CONF, TAKE12,
     "Servlet runner backup."},
    {"TessilKeepalive", directive(set_keepalive), nullptr, RSRC_CONF, FLAG,
     "keeps srun connections alive."},
    {"TessilErrorPage", directive(set_error_page), nullptr, RSRC_CONF, TAKE1,
     "Error page when connections fail."},
    {nullptr, nullptr, nullptr, 0, RAW_ARGS, nullptr},
};

/* Reads the named file into the server's record; the record's error, if any. */
const char *set_config_file(cmd_parms *cmd, void *, const char *path)
{
    server_config *config = get_server_config(cmd->server);
    config->config_path = ap_server_root_relative(cmd->pool, path);
    load_config(config);
    return config->error;
}

/* Port text through atoi (so "x" gives 0, connected later on 6802). */
static int directive_port(const char *port)
{
    return port ? atoi(port) : TESSIL_DEFAULT_PORT;
}

const char *add_primary_host(cmd_parms *cmd, void *, const char *host, const char *port)
{
    server_config *config = get_server_config(cmd->server);
    add_primary_srun(config, host, directive_port(port));
    return config->error;
}

const char *add_backup_host(cmd_parms *cmd, void *, const char *host, const char *port)
{
    server_config *config = get_server_config(cmd->server);
    add_backup_srun(config, host, directive_port(port));
    return config->error;
}

/* Accepted for compatibility: idle connections are reused either way. */
const char *set_keepalive(cmd_parms *, void *, int)
{
    return nullptr;
}

const char *set_error_page(cmd_parms *, void *, const char *url)
{
    replace_directive_error_page(url);
    return nullptr;
}
