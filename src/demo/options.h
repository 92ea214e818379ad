/*
 * options.h: srun-demo's command line.
 */
#ifndef SRUN_DEMO_OPTIONS_H
#define SRUN_DEMO_OPTIONS_H

#include <netinet/in.h>

#include <string>

struct demo_options {
    struct in_addr address; /**< listen address; 127.0.0.1 unless given */
    int port = 0;           /**< listen port as given (0: any free port) */
    int listen_port = 0;    /**< port actually bound, shown on echo pages */
    std::string app_dir;    /**< resolved --app-dir, or empty for none */
    int load = -1;          /**< --load: the load reported with each answer, per mille; -1 none */
};

/* 1 to run, 0 when the usage was asked for and printed, -1 on a bad
 * command line (a message went to stderr). */
int parse_options(int argc, char **argv, demo_options &options);

#endif
