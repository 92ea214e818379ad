// The configuration file reader: lines, continuations, quoting, directive
// lookup and argument checking by kind, with the familiar error texts.
#include "host.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

namespace {

using raw_fn = const char *(*)(cmd_parms *, void *, const char *);
using no_fn = const char *(*)(cmd_parms *, void *);
using one_fn = const char *(*)(cmd_parms *, void *, const char *);
using two_fn = const char *(*)(cmd_parms *, void *, const char *, const char *);
using three_fn = const char *(*)(cmd_parms *, void *, const char *, const char *, const char *);
using flag_fn = const char *(*)(cmd_parms *, void *, int);

// The handler with its real type (through void (*)(void), the neutral
// function pointer type).
template <class F>
F as(cmd_func f) {
    return reinterpret_cast<F>(reinterpret_cast<void (*)(void)>(f));
}

const char *help(const command_rec *cmd) {
    return cmd->errmsg ? cmd->errmsg : "";
}

const char *arg_error(cmd_parms *parms, const char *what) {
    return ap_psprintf(parms->pool, "%s %s, %s", parms->cmd->name, what, help(parms->cmd));
}

// Fixed-count kinds: TAKE1, TAKE2, TAKE12, TAKE3, TAKE23, TAKE123, TAKE13.
const char *run_take(cmd_parms *parms, const command_rec *cmd, void *mconfig, const char *args) {
    const char *w[3] = {nullptr, nullptr, nullptr};
    int n = 0;
    while (*args && n < 3) w[n++] = host_getword(parms->temp_pool, &args);
    int extra = *args != '\0';
    int lo = 1, hi = 1;
    const char *what = "takes one argument";
    switch (cmd->args_how) {
    case TAKE2:
        lo = hi = 2;
        what = "takes two arguments";
        break;
    case TAKE12:
        lo = 1;
        hi = 2;
        what = "takes 1-2 arguments";
        break;
    case TAKE3:
        lo = hi = 3;
        what = "takes three arguments";
        break;
    case TAKE23:
        lo = 2;
        hi = 3;
        what = "takes two or three arguments";
        break;
    case TAKE123:
        lo = 1;
        hi = 3;
        what = "takes one, two or three arguments";
        break;
    case TAKE13:
        lo = 1;
        hi = 3;
        what = "takes one or three arguments";
        break;
    default: break;
    }
    if (extra || n < lo || n > hi || (cmd->args_how == TAKE13 && n == 2)) return arg_error(parms, what);
    switch (hi) {
    case 1: return as<one_fn>(cmd->func)(parms, mconfig, w[0]);
    case 2: return as<two_fn>(cmd->func)(parms, mconfig, w[0], w[1]);
    default: return as<three_fn>(cmd->func)(parms, mconfig, w[0], w[1], w[2]);
    }
}

const char *run_iterate(cmd_parms *parms, const command_rec *cmd, void *mconfig, const char *args) {
    if (cmd->args_how == ITERATE) {
        if (!*args) return arg_error(parms, "requires at least one argument");
        while (*args) {
            const char *err = as<one_fn>(cmd->func)(parms, mconfig, host_getword(parms->temp_pool, &args));
            if (err) return err;
        }
        return nullptr;
    }
    const char *first = host_getword(parms->temp_pool, &args);
    if (!*args) return arg_error(parms, "requires at least two arguments");
    while (*args) {
        const char *err = as<two_fn>(cmd->func)(parms, mconfig, first, host_getword(parms->temp_pool, &args));
        if (err) return err;
    }
    return nullptr;
}

// The command named name: host commands first, then each module's in load
// order.  owner is set to the module (null for the host's own).
const command_rec *find_command(const char *name, module **owner) {
    *owner = nullptr;
    for (const command_rec *c = host_core_commands(); c->name; c++)
        if (strcasecmp(c->name, name) == 0) return c;
    for (int i = 0; i < g_host.nmodules; i++) {
        for (const command_rec *c = g_host.modules[i]->cmds; c && c->name; c++) {
            if (strcasecmp(c->name, name) == 0) {
                *owner = g_host.modules[i];
                return c;
            }
        }
    }
    return nullptr;
}

} // namespace

// Next argument of *line (quotes removed, \" kept as "), advancing past
// following blanks.  "" when none is left.
char *host_getword(pool *p, const char **line) {
    const char *s = *line;
    while (isspace(static_cast<unsigned char>(*s))) s++;
    char *out = static_cast<char *>(ap_palloc(p, static_cast<int>(strlen(s)) + 1));
    char *d = out;
    if (*s == '"' || *s == '\'') {
        char q = *s++;
        for (; *s && *s != q; s++) {
            if (*s == '\\' && (s[1] == q || s[1] == '\\')) s++;
            *d++ = *s;
        }
        if (*s == q) s++;
    } else {
        while (*s && !isspace(static_cast<unsigned char>(*s))) *d++ = *s++;
    }
    *d = '\0';
    while (isspace(static_cast<unsigned char>(*s))) s++;
    *line = s;
    return out;
}

// Runs cmd with the rest of its line, checking the arguments by kind.
// Null, or the error text.
const char *host_run_directive(cmd_parms *parms, const command_rec *cmd, void *mconfig, const char *args) {
    parms->info = cmd->cmd_data;
    parms->cmd = cmd;
    switch (cmd->args_how) {
    case RAW_ARGS: return as<raw_fn>(cmd->func)(parms, mconfig, args);
    case NO_ARGS:
        if (*args) return ap_psprintf(parms->pool, "%s takes no arguments", cmd->name);
        return as<no_fn>(cmd->func)(parms, mconfig);
    case FLAG: {
        const char *w = host_getword(parms->temp_pool, &args);
        if (*args || (strcasecmp(w, "on") != 0 && strcasecmp(w, "off") != 0))
            return ap_psprintf(parms->pool, "%s must be On or Off", cmd->name);
        return as<flag_fn>(cmd->func)(parms, mconfig, strcasecmp(w, "on") == 0);
    }
    case ITERATE:
    case ITERATE2: return run_iterate(parms, cmd, mconfig, args);
    default: return run_take(parms, cmd, mconfig, args);
    }
}

// One directive line in the scope of parms (dir_config: the section's
// per-module configs, or the server's).  Null, or the error text.
const char *host_process_line(cmd_parms *parms, char *line, void *dir_config) {
    const char *args = line;
    char *name = host_getword(parms->temp_pool, &args);
    if (!*name) return nullptr;
    size_t nl = strlen(name);
    if (name[0] == '<' && nl > 1 && name[nl - 1] == '>') name[nl - 1] = '\0'; // "<Section>" without argument
    module *owner;
    const command_rec *cmd = find_command(name, &owner);
    if (!cmd)
        return ap_psprintf(parms->pool,
                           "Invalid command '%s', perhaps mis-spelled or defined by a module not "
                           "included in the server configuration",
                           name);
    if (!(cmd->req_override & parms->override))
        return ap_psprintf(parms->pool, "%s not allowed here", cmd->name);
    if (owner && parms->server->is_virtual) host_server_config(parms->pool, parms->server, owner);
    void *mconfig = owner ? ap_get_module_config(dir_config, owner) : dir_config;
    if (name[0] == '<' && nl > 1 && name[nl - 1] != '\0' && args[0] != '\0') {
        // "<Section arg>": the handler gets the text without the closing '>'
        char *a = ap_pstrdup(parms->temp_pool, args);
        size_t n = strlen(a);
        while (n > 0 && isspace(static_cast<unsigned char>(a[n - 1]))) a[--n] = '\0';
        if (n == 0 || a[n - 1] != '>')
            return ap_psprintf(parms->pool, "%s directive missing closing '>'", cmd->name);
        a[n - 1] = '\0';
        args = a;
    }
    return host_run_directive(parms, cmd, mconfig, args);
}
