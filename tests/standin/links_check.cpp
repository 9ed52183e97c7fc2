// Once the module's first game frame is done: every member of its link registry,
// which its main state names, holds something. Each one that does not is told by
// name ("link unset: NAME"), then one summary line.
#include <windows.h>
#include <stdio.h>
#include <string.h>

#include "host/links.h"
#include "host/main_state.h"

void standin_links_check_once(const uint8_t* pointer_table) {
    static bool done;
    if (done) return;
    main_state* module = NULL;
    memcpy(&module, pointer_table, sizeof module);
    if (!module || !module->first_frame_done) return;
    done = true;
    uint32_t unset = 0;
    for (uint32_t i = 0; module->links && i < module->link_count; i++) {
        void* value = NULL;
        memcpy(&value, module->links[i].slot, sizeof value);
        if (value) continue;
        printf("link unset: %s\n", module->links[i].name);
        unset++;
    }
    printf("links: %u checked after the first game frame, %u unset\n", module->link_count, unset);
    fflush(stdout);
}
