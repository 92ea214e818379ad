/*
 * options.cpp: srun-demo's command line.
 */
#include "demo/options.h"

#include <arpa/inet.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Reads the command line into demo_options. parse_options walks the arguments, handing values to
// small parsers that return 1 or 0, and turns a failure into a message and -1 through fail. main
// runs the demo on 1, exits with status 0 on 0 and with 2 on -1. An option given twice keeps its
// last value. This text serves both --help, on stdout, and every error, on stderr.
static const char usage_text[] =
    "usage: srun-demo --listen [ADDR:]PORT [--app-dir DIR]\n"
    "\n"
    "A demo and test runner for the srun protocol, not a servlet container: it\n"
    "runs no web applications.  It answers every forwarded request with the file\n"
    "DIR/<request path> when there is one, or else with a plain-text echo page\n"
    "(one \"name: value\" line per item: runner port and index, method, path,\n"
    "query, every header and environment pair, body length and FNV-1a digest).\n"
    "A request without a JSESSIONID gets one whose first three characters\n"
    "encode the runner index sent by the module.\n"
    "\n"
    "  --listen [ADDR:]PORT  address and port to listen on (address 127.0.0.1\n"
    "                        unless given)\n"
    "  --app-dir DIR         directory files are served from; paths never leave\n"
    "                        it and WEB-INF is never served\n"
    "  --load N              report a load of N per mille (1000: full) before the\n"
    "                        end of each answer; none unless given\n"
    "  --help                this text\n"
    "\n"
    "Test switches in the query string: size=N (a body of N bytes), delay=MS\n"
    "(wait before answering), status=CODE, chunks=N (body in N pieces with a\n"
    "flush between them), gap=MS (wait after each flush), end=X (end with 'X'\n"
    "and close), drop=1 (close in the middle of the body), load=N (report this\n"
    "load with the answer instead).\n"
    "\n"
    "SIGTERM or SIGINT stops it with exit status 0.\n";

/* 1 when text is a port number 0..65535 and stored in port. */
static int parse_port(const char *text, int &port) {
    char *end = nullptr;
    long value = strtol(text, &end, 10);
    // Empty text needs its own test: strtol then gives 0 with end at the terminator, which looks
    // like a valid port 0. An overflowing number saturates and fails the range test.
    if (*text == '\0' || *end != '\0' || value < 0 || value > 65535) return 0;
    port = (int)value;
    return 1;
}

static int parse_listen(const char *text, demo_options &options) {
    const char *colon = strrchr(text, ':');
    // A bare port leaves the address alone, so the loopback default set by parse_options stands.
    if (colon == nullptr) return parse_port(text, options.port);
    std::string host(text, (size_t)(colon - text));
    if (inet_pton(AF_INET, host.c_str(), &options.address) != 1) return 0;
    return parse_port(colon + 1, options.port);
}

static int parse_app_dir(const char *text, demo_options &options) {
    char resolved[PATH_MAX];
    // The path must exist at startup. It is stored absolute and free of links, because
    // find_app_file compares it with resolved file names.
    if (realpath(text, resolved) == nullptr) return 0;
    options.app_dir = resolved;
    return 1;
}

// Returns -1 so that parse_options can report and leave in one statement.
static int fail(const char *message, const char *argument) {
    fprintf(stderr, "srun-demo: %s%s\n%s", message, argument ? argument : "", usage_text);
    return -1;
}

int parse_options(int argc, char **argv, demo_options &options) {
    // Set before parsing, since demo_options gives this field no initial value.
    options.address.s_addr = htonl(INADDR_LOOPBACK);
    int have_listen = 0;
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        // Tested before the check for a value, so --help works as the last argument.
        if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
            fputs(usage_text, stdout);
            return 0;
        }
        // Each option from here on takes a value, so a last argument is wrong whether its name is
        // known or not.
        if (i + 1 >= argc) return fail("missing value or unknown option: ", arg);
        if (strcmp(arg, "--listen") == 0) {
            if (!parse_listen(argv[++i], options)) return fail("bad --listen value: ", argv[i]);
            have_listen = 1;
        } else if (strcmp(arg, "--load") == 0) {
            char *end = nullptr;
            long load = strtol(argv[++i], &end, 10);
            // A number out of range is refused here, whereas the load switch of a query clamps to
            // the same limits. The -1 for no report therefore cannot be given.
            if (*argv[i] == '\0' || *end != '\0' || load < 0 || load > 1000000)
                return fail("bad --load value: ", argv[i]);
            options.load = (int)load;
        } else if (strcmp(arg, "--app-dir") == 0) {
            if (!parse_app_dir(argv[++i], options)) return fail("no such --app-dir: ", argv[i]);
        } else {
            return fail("unknown option: ", arg);
        }
    }
    // Checked after the loop, so --listen may stand anywhere among the options.
    if (!have_listen) return fail("--listen is required", nullptr);
    return 1;
}
