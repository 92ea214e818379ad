// Reading configuration files: logical lines, sections, Include, and the
// "Syntax error on line N of FILE:" wrapping.
#include "host.h"

#include <ctype.h>
#include <errno.h>
#include <glob.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include <apr_tables.h>

namespace {

struct cfg_file {
    FILE *f;
    const char *name; /**< absolute path; config pool */
    unsigned line;    /**< lines read so far */
};

int error_wrapped = 0; // the pending error already names its file and line

// Next logical line: continuations joined, blank and comment lines skipped,
// blanks trimmed.  1 with *out set, 0 at the end of the file.
int cfg_getline(cmd_parms *parms, char **out) {
    cfg_file *cf = static_cast<cfg_file *>(parms->config_file);
    char buf[HUGE_STRING_LEN];
    size_t used = 0;
    unsigned first = 0;
    for (;;) {
        if (!fgets(buf + used, static_cast<int>(sizeof buf - used), cf->f)) {
            if (used == 0) return 0;
            break;
        }
        cf->line++;
        if (!first) first = cf->line;
        size_t n = used + strlen(buf + used);
        while (n > used && isspace(static_cast<unsigned char>(buf[n - 1]))) n--;
        buf[n] = '\0';
        if (n > 0 && buf[n - 1] == '\\' && n < sizeof buf - 2) {
            buf[n - 1] = ' ';
            used = n;
            continue;
        }
        used = n;
        break;
    }
    char *s = buf;
    while (isspace(static_cast<unsigned char>(*s))) s++;
    parms->config_line = first;
    if (*s == '\0' || *s == '#') return cfg_getline(parms, out);
    *out = ap_pstrdup(parms->temp_pool, s);
    return 1;
}

const char *wrap_error(cmd_parms *parms, const char *err) {
    if (error_wrapped) return err;
    error_wrapped = 1;
    return ap_psprintf(parms->pool, "Syntax error on line %u of %s:\n%s", parms->config_line,
                       parms->config_name, err);
}

} // namespace

// Processes lines until end_token ("</Location>" and the like; null: end of
// file).  Null, or the error text with file and line.
const char *host_process_lines(cmd_parms *parms, void *dir_config, const char *end_token) {
    char *line;
    while (cfg_getline(parms, &line)) {
        if (line[0] == '<' && line[1] == '/') {
            char *end = line + strcspn(line, " \t>");
            const char *tail = end + strspn(end, " \t");
            int closed = tail[0] == '>' && tail[1] == '\0';
            *end = '\0';
            if (end_token && closed && strncasecmp(line, end_token, strlen(line)) == 0 &&
                strlen(line) + 1 == strlen(end_token))
                return nullptr;
            const char *err =
                end_token ? ap_psprintf(parms->pool, "Expected %s but saw %s>", end_token, line)
                          : ap_psprintf(parms->pool, "%s> without matching <%s> section", line, line + 2);
            return wrap_error(parms, err);
        }
        const char *err = host_process_line(parms, line, dir_config);
        if (err) return wrap_error(parms, err);
    }
    if (end_token)
        return wrap_error(parms, ap_psprintf(parms->pool, "Expected %s but saw end of file", end_token));
    return nullptr;
}

// Reads one file in the scope of parms.  Null, or the error text.
const char *host_include_file(cmd_parms *parms, void *dir_config, const char *path) {
    cfg_file cf = {fopen(path, "r"), ap_pstrdup(parms->pool, path), 0};
    if (!cf.f)
        return ap_psprintf(parms->pool, "could not open configuration file %s: %s", path, strerror(errno));
    cmd_parms saved = *parms;
    parms->config_file = &cf;
    parms->config_name = cf.name;
    parms->config_line = 0;
    const char *err = host_process_lines(parms, dir_config, nullptr);
    fclose(cf.f);
    *parms = saved;
    return err;
}

// Include FILE or a glob: each matching file in name order.
const char *host_include(cmd_parms *parms, void *dir_config, const char *name) {
    const char *path = ap_server_root_relative(parms->pool, name);
    if (!strpbrk(path, "*?[")) {
        struct stat st;
        if (stat(path, &st) == 0 && S_ISDIR(st.st_mode))
            path = ap_pstrcat(parms->temp_pool, path, "/*", nullptr);
        else
            return host_include_file(parms, dir_config, path);
    }
    glob_t g;
    if (glob(path, 0, nullptr, &g) != 0) return nullptr; // a pattern may match nothing
    const char *err = nullptr;
    for (size_t i = 0; i < g.gl_pathc && !err; i++) {
        struct stat st;
        if (stat(g.gl_pathv[i], &st) == 0 && S_ISREG(st.st_mode))
            err = host_include_file(parms, dir_config, ap_pstrdup(parms->temp_pool, g.gl_pathv[i]));
    }
    globfree(&g);
    return err;
}

// Reads the whole configuration from file (relative to the server root)
// into a new main server record.  Null, or the error text.
const char *host_read_config(pool *p, pool *ptemp, const char *file) {
    error_wrapped = 0;
    g_host.main_server = host_make_server(p, 0);
    g_host.listens = reinterpret_cast<array_header *>(apr_array_make(p, 2, sizeof(struct sockaddr_in)));
    cmd_parms parms;
    memset(&parms, 0, sizeof parms);
    parms.pool = p;
    parms.temp_pool = ptemp;
    parms.server = g_host.main_server;
    parms.override = (RSRC_CONF | OR_ALL) & ~(OR_AUTHCFG | OR_LIMIT);
    const char *path = ap_server_root_relative(p, file);
    struct stat st;
    if (stat(path, &st) == 0 && S_ISDIR(st.st_mode))
        return ap_psprintf(p, "could not open configuration file %s: Is a directory", path);
    const char *err = host_include_file(&parms, g_host.main_server->lookup_defaults, path);
    if (err) return err;
    return host_finish_config(p);
}
