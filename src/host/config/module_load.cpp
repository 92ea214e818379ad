// LoadModule: open the library, check the record, give it its slot and
// its configurations on every server already read.
#include "host.h"

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

namespace {

// Pool cleanup for one dlopen. Loading the same file again raises the library's reference count,
// so each load registers its own.
void unload(void *handle) {
    dlclose(handle);
}

// Runs m's create hooks for every server and section read so far.
void create_configs(pool *p, module *m) {
    for (server_rec *s = g_host.main_server; s; s = s->next) {
        void **sc = static_cast<void **>(s->module_config);
        void **dc = static_cast<void **>(s->lookup_defaults);
        // Virtual hosts are left out: they share the main server's record until their first
        // directive of this module.
        if (m->create_server_config && !s->is_virtual) sc[m->module_index] = m->create_server_config(p, s);
        // A null path asks for the server-wide defaults; the sections below pass their own.
        if (m->create_dir_config) dc[m->module_index] = m->create_dir_config(p, nullptr);
        host_server *hs = static_cast<host_server *>(s->host_private);
        for (host_section *sec = hs->sections; sec; sec = sec->next)
            if (m->create_dir_config)
                sec->dir_config[m->module_index] = m->create_dir_config(p, const_cast<char *>(sec->path));
    }
}

} // namespace

// Null, or the error text.
const char *host_load_module(cmd_parms *parms, const char *name, const char *path) {
    pool *p = parms->pool;
    const char *file = ap_server_root_relative(p, path);
    // RTLD_NOW makes an unresolved symbol fail here, with an error text, rather than at its first
    // call.
    void *handle = dlopen(file, RTLD_NOW | RTLD_GLOBAL);
    if (!handle) return ap_psprintf(p, "Cannot load %s into server: %s", file, dlerror());
    // Registered before the checks, so the error returns below need no dlclose.
    ap_register_cleanup(p, handle, unload, ap_null_cleanup);
    module *m = static_cast<module *>(dlsym(handle, name));
    if (!m)
        return ap_psprintf(p, "Can't locate API module structure `%s' in file %s: %s", name, file, dlerror());
    if (m->magic != MODULE_MAGIC_COOKIE)
        return ap_psprintf(p,
                           "API module structure `%s' in file %s is garbled - "
                           "perhaps this is not a module DSO?",
                           name, file);
    if (m->version != MODULE_MAGIC_NUMBER_MAJOR)
        return ap_psprintf(p,
                           "Module `%s' in file %s is built for module API version %d; "
                           "this server runs version %d",
                           name, file, m->version, MODULE_MAGIC_NUMBER_MAJOR);
    // Must precede the index reset below: a module already listed keeps its slot and
    // configurations, and the directive still succeeds.
    for (int i = 0; i < g_host.nmodules; i++) {
        if (g_host.modules[i] == m) {
            fprintf(stderr, "module %s is already loaded, skipping\n", name);
            return nullptr;
        }
    }
    // host_add_module returns silently when the list is full. The index would stay -1 and
    // create_configs would write before the start of each vector. With 64 slots, the last index is
    // 63.
    if (g_host.nmodules >= HOST_MAX_MODULES) return "Too many modules loaded";
    m->dynamic_load_handle = handle;
    m->module_index = -1;
    host_add_module(m);
    // Needs the index just assigned. Servers made later get their records in host_make_server.
    create_configs(p, m);
    return nullptr;
}
