/* A plain C host: includes the public header and reads memory. */
#include <stdio.h>
#include <string.h>

#include "telvar.h"

int main(void) {
    telvar_mem_t mem;
    const char *json;
    if (telvar_init() != 0) return 1;
    json = telvar_memory();
    if (json == NULL || json[0] != '{') return 2;
    if (telvar_collect_mem(&mem) != 0 || mem.total == 0) return 3;
    if (strstr(json, "\"total\":") == NULL) return 4;
    printf("%s\n", json);
    telvar_cleanup();
    return 0;
}
