/*
 * ap24.h: the module as a module of Apache httpd 2.4: its record, and the
 * view of a request the core reads.
 */
#ifndef TESSIL_AP24_H
#define TESSIL_AP24_H

#include "module/module.h"

// httpd.h first: the other Apache headers need its records.
#include "httpd.h"

#include "http_config.h"

extern "C" __attribute__((visibility("default"))) module AP_MODULE_DECLARE_DATA tessil_module;

/* Fills v with r's facts for the core. */
void ap24_view(request_rec *r, request_view *v);
/* Hands what the core wrote of the response to the output filters. */
void ap24_end_response(request_view *v);

/* The descriptor that ends a wait of the background job's thread when the
 * child stops: on that thread, a wait also watches it; -1 on any other. */
int background_wake_fd(void);

/* The core's handles for this server's records. */
inline host_pool *host_of(apr_pool_t *p) {
    return reinterpret_cast<host_pool *>(p);
}

inline host_server *host_of(server_rec *s) {
    return reinterpret_cast<host_server *>(s);
}

inline host_request *host_of(request_rec *r) {
    return reinterpret_cast<host_request *>(r);
}

/* The module's record of s, or null. */
inline server_config *get_server_config(server_rec *s) {
    return get_server_config(host_of(s));
}

#endif
