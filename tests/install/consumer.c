/* A host built against an installed telvar: header, library and link line
 * all come from the install tree. */
#include <stdio.h>
#include <string.h>
#include <telvar.h>

int main(void) {
    const char *json;
    if (telvar_platform() != 0) return 1;
    json = telvar_memory();
    if (json == NULL || strncmp(json, "{\"total\":", 9) != 0) return 2;
    printf("%s\n", json);
    telvar_cleanup();
    return 0;
}
