// Shared memory for modules: made once per server process tree, before the
// children start, and kept across restarts (the parent maps it for good, so
// every later child sees the same pages); gone when the server stops.
#include "host.h"

#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

namespace {

struct shared_area {
    char *key;
    void *memory;
    size_t size;
    shared_area *next;
};

shared_area *areas; // malloc'd: outlives every configuration pool

} // namespace

extern "C" void *ap_shared_memory(const char *key, size_t size) {
    for (shared_area *a = areas; a; a = a->next)
        if (strcmp(a->key, key) == 0) return a->size >= size ? a->memory : nullptr;
    void *memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return nullptr;
    shared_area *a = static_cast<shared_area *>(calloc(1, sizeof(shared_area)));
    char *copy = strdup(key);
    if (!a || !copy) {
        free(a);
        free(copy);
        munmap(memory, size);
        return nullptr;
    }
    *a = {copy, memory, size, areas};
    areas = a;
    return memory;
}
