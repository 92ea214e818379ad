// tessil-httpd: command line.
#include "host.h"

#include <stdio.h>

// Serves nothing: prints one line and exits with status 1.
int main(int argc, char **argv) {
    (void)argc;
    (void)argv;
    fprintf(stderr, "tessil-httpd: not ready\n");
    return 1;
}
