// tessil-httpd: command line, configuration generations, stop and restart.
#include "host.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// What the command line chose. The strings point into argv or at literals, so nothing here is
// freed. main keeps the one instance on its stack for as long as generations run, which lets
// g_options point at it.
struct options {
    const char *conf_file = "conf/httpd.conf";
    const char *server_root = nullptr;
    int test_only = 0;
    int single = 0;
};

void usage(const char *argv0, FILE *out) {
    fprintf(out,
            "Usage: %s [-d directory] [-f file] [-D name] [-X] [-t] [-v] [-h]\n"
            "  -d directory : default ServerRoot (default: the current directory)\n"
            "  -f file      : configuration file, relative to the ServerRoot\n"
            "  -D name      : define name for the modules (-t -D DUMP_TESSIL: show what Tessil read)\n"
            "  -X           : serve in this one process, without children\n"
            "  -t           : check the configuration and exit\n"
            "  -v           : show the version and exit\n"
            "  -h           : this text\n",
            argv0);
}

// 0 to go on, otherwise the exit status + 1.
int parse_args(int argc, char **argv, options *o) {
    int c;
    // A value of 1 ends in exit status 0 (-v, -h) and 2 in exit status 1 (bad usage), because main
    // subtracts one. That leaves 0 free to mean that start-up goes on.
    while ((c = getopt(argc, argv, "d:f:tXvhD:")) != -1) {
        switch (c) {
        case 'd': o->server_root = optarg; break;
        case 'f': o->conf_file = optarg; break;
        case 't': o->test_only = 1; break;
        case 'X': o->single = 1; break;
        case 'D': host_add_define(optarg); break;
        case 'v': printf("Server version: tessil-httpd/%s\n", TESSIL_VERSION); return 1;
        case 'h': usage(argv[0], stdout); return 1;
        default: usage(argv[0], stderr); return 2;
        }
    }
    if (optind < argc) {
        usage(argv[0], stderr);
        return 2;
    }
    return 0;
}

// Makes a relative -d absolute by appending it to the working directory: "site" given in /srv
// becomes /srv/site. The buffer is static because g_root and every later generation keep using the
// result.
const char *default_root(const options &o) {
    static char cwd[HOST_PATH_MAX];
    if (o.server_root) {
        if (o.server_root[0] == '/' || !getcwd(cwd, sizeof cwd)) return o.server_root;
        size_t n = strlen(cwd);
        snprintf(cwd + n, sizeof cwd - n, "/%s", o.server_root);
        return cwd;
    }
    return getcwd(cwd, sizeof cwd) ? cwd : "/";
}

// A pid file that can't be opened is only logged, and the server still starts.
void write_pid_file(void) {
    if (!g_host.pid_file) return;
    const char *path = ap_server_root_relative(g_host.pconf, g_host.pid_file);
    FILE *f = fopen(path, "w");
    if (!f) {
        ap_log_error(APLOG_MARK, APLOG_ERR, g_host.main_server, "could not write pid file %s", path);
        return;
    }
    fprintf(f, "%ld\n", static_cast<long>(getpid()));
    fclose(f);
}

void run_init_hooks(void) {
    for (int i = 0; i < g_host.nmodules; i++)
        if (g_host.modules[i]->init) g_host.modules[i]->init(g_host.main_server, g_host.pconf);
}

// Reads the configuration into a fresh pool.  Null, or the error text.
const char *read_generation(const options &o, const char *root) {
    // ptemp is a child of pconf, so destroying pconf releases both. This overwrites the old
    // pointers, so main destroys the previous generation's pool before it comes here again.
    g_host.pconf = ap_make_sub_pool(nullptr);
    g_host.ptemp = ap_make_sub_pool(g_host.pconf);
    host_reset_config();
    g_host.server_root = root;
    return host_read_config(g_host.pconf, g_host.ptemp, o.conf_file);
}

const options *g_options = nullptr;
const char *g_root = nullptr;

// Reads the configuration in a throw-away process, so a broken file met
// on SIGHUP leaves the running configuration in place.  1 when it reads.
int configuration_reads(void) {
    pid_t pid = fork();
    // If no process can be forked, the check counts as passed and the restart goes ahead.
    if (pid < 0) return 1;
    if (pid == 0) {
        // Reading resets the configuration, so the log descriptor is put back before the error is
        // written: the message goes to the log of the running generation.
        int saved_fd = g_host.error_fd;
        const char *err = read_generation(*g_options, g_root);
        g_host.error_fd = saved_fd;
        if (err) host_log_raw(APLOG_EMERG, err);
        // _exit skips the exit handlers and stdio buffers inherited from the parent, which would
        // otherwise run or be flushed twice.
        _exit(err ? 1 : 0);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    // A reader killed by a signal counts as a configuration that does not read.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Blocked signals stay pending until host_parent_main opens the mask in sigsuspend, so none slips
// in between its test of the flags and its wait. Forked children inherit this mask.
void block_signals(void) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGCHLD);
    sigprocmask(SIG_BLOCK, &set, nullptr);
}

// -X: this process is the one child.  1 to restart, 0 to stop.
int run_single(void) {
    for (;;) {
        host_child_main();
        // A stop wins over a restart that came with it.
        if (g_stop || !g_restart) return 0;
        if (configuration_reads()) return 1;
        host_log_raw(APLOG_ERR,
                     "SIGHUP received, but the configuration has errors: going on with the running one");
        g_restart = 0;
    }
}

} // namespace

int main(int argc, char **argv) {
    options o;
    if (int rc = parse_args(argc, argv, &o)) return rc - 1;
    host_pool_init();
    host_raise_fd_limit();
    const char *root = default_root(o);
    g_host.error_fd = 2;
    g_host.single = o.single;
    // Blocking comes before the handlers are installed, so no handler runs during start-up.
    block_signals();
    host_install_signals();
    g_options = &o;
    g_root = root;
    g_restart_check = configuration_reads;
    // One pass is one generation. Errors of the first go to the terminal, later ones to the log.
    for (int first = 1;; first = 0) {
        g_restart = 0;
        const char *err = read_generation(o, root);
        if (err) {
            if (first)
                fprintf(stderr, "%s\n", err);
            else
                host_log_raw(APLOG_EMERG, err);
            return 1;
        }
        // The test leaves before listeners, log and pid file are touched, but still runs the
        // modules' init hooks, with ap_configtestonly set first so that they can tell.
        if (o.test_only) {
            fprintf(stderr, "Syntax OK\n");
            ap_configtestonly = 1;
            run_init_hooks();
            return 0;
        }
        host_log_open(g_host.pconf);
        if (first) host_log_fd_limit();
        run_init_hooks();
        if (host_open_listeners() < 0) return 1;
        // Written only once the listeners are open, so a second server that fails to bind leaves
        // the pid file of the first alone.
        write_pid_file();
        ap_clear_pool(g_host.ptemp);
        host_log_raw(APLOG_NOTICE, ap_psprintf(g_host.pconf, "%s configured -- resuming normal operations",
                                               ap_get_server_version()));
        int restart = o.single ? run_single() : host_parent_main();
        if (!restart) break;
        // The listeners are allocated outside the pool and stay open for the next pass to take
        // over.
        ap_destroy_pool(g_host.pconf);
        g_host.pconf = nullptr;
    }
    // The path is built in pconf, so the file is removed before the pool goes.
    if (g_host.pid_file) unlink(ap_server_root_relative(g_host.pconf, g_host.pid_file));
    ap_destroy_pool(g_host.pconf);
    return 0;
}
