/*
 * fixture.h: a server record with the module's configuration, built the way
 * the host builds it, for the micro benchmarks.
 */
#ifndef TESSIL_BENCH_MICRO_FIXTURE_H
#define TESSIL_BENCH_MICRO_FIXTURE_H

#include "ap13/ap13.h"
#include "backend/backend.h"
#include "forward/forward.h"
#include "host_test.h"
#include "urlmap/urlmap.h"

/* A server with the module's fresh configuration; lives for the process. */
struct micro_server {
    pool *p;               /**< root pool of this server */
    server_rec *s;         /**< the server record */
    server_config *config; /**< the module's record for s */
};

inline micro_server make_micro_server() {
    micro_server m;
    m.p = host_test_pool();
    m.s = host_test_server(m.p, &tessil_module);
    m.config = get_server_config(m.s);
    return m;
}

#endif
