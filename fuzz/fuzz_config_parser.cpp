// libFuzzer target: the configuration parser over arbitrary bytes.  Included
// files are opened only inside a scratch folder filled with a few small
// files, so the splicing and the nesting bound are reached without touching
// anything else on the machine.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "ap13/ap13.h"
#include "config/config.h"
#include "host_test.h"

static std::string scratch;

static void put_file(const char *name, const char *text) {
    std::string path = scratch + "/" + name;
    FILE *file = fopen(path.c_str(), "w");
    if (file) {
        fputs(text, file);
        fclose(file);
    }
}

static const char *const scratch_files[] = {"a.conf", "sub/b.conf", "self.conf", "bad.conf", "empty.conf"};

static void remove_scratch() {
    for (const char *name : scratch_files) unlink((scratch + "/" + name).c_str());
    rmdir((scratch + "/sub").c_str());
    rmdir(scratch.c_str());
}

static void make_scratch() {
    char dir[] = "/tmp/fuzz-config-XXXXXX";
    if (!mkdtemp(dir)) abort();
    scratch = dir;
    mkdir((scratch + "/sub").c_str(), 0700);
    put_file("a.conf", "<a x=\"1\"><b>t</b></a><c/>");
    put_file("sub/b.conf", "<b/><orlex:include href=\"../a.conf\"/>");
    put_file("self.conf", "<s/><orlex:include href=\"self.conf\"/>");
    put_file("bad.conf", "<a x=>");
    put_file("empty.conf", "<!-- nothing -->");
    atexit(remove_scratch);
}

/* Only plain paths inside the scratch folder are opened. */
static FILE *open_scratch(const char *path) {
    size_t length = scratch.size();
    if (strncmp(path, scratch.c_str(), length) != 0 || path[length] != '/') return nullptr;
    if (strstr(path + length, "/../") || strstr(path, "\\")) return nullptr;
    return fopen(path, "r");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static pool *root_pool = nullptr;
    if (!root_pool) {
        root_pool = host_test_pool();
        make_scratch();
    }
    pool *p = ap_make_sub_pool(root_pool);
    server_config config;
    memset(&config, 0, sizeof(config));
    config.pool = host_of(p);
    std::string copy(reinterpret_cast<const char *>(data), size);
    FILE *file = fmemopen(copy.data(), copy.size(), "r");
    if (file) {
        std::string name = scratch + "/main.conf";
        config_node *root = parse_config_file_with(file, &config, name.c_str(), open_scratch);
        fclose(file);
        if (root) (void)child_value(root->first_child, "tessilroot");
        check_config_tree(&config, root);
    }
    ap_destroy_pool(p);
    return 0;
}
