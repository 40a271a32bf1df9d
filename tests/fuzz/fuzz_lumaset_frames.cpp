// Reads from the lighting module's port: the input is cut into reads, each goes through the frame
// splitter, the receive table and the handlers (status reports against a small device table in a
// scratch sandbox root). Every dispatched frame must start with "AT+" and fit its buffer.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/tavo_log.h"
#include "fuzz_check.h"
#include "core/tavo_platform.h"
#include "lumaset/lumaset_db.h"
#include "lumaset/lumaset_main.h"
#include "lumaset/lumaset_recv.h"

namespace {

std::string g_root;

void observe(const uint8_t *f, int n) {
    CHECK(n >= 3 && n <= LU_FRAME_MAX);
    CHECK(memcmp(f, "AT+", 3) == 0);
}

bool setup() {
    tavo_log_set_sink([](std::string_view) {});
    char tmpl[] = "/tmp/fuzz_lumaset.XXXXXX";
    const char *root = mkdtemp(tmpl);
    CHECK(root);
    g_root = root;
    atexit([] { CHECK(system(("rm -rf " + g_root).c_str()) == 0); });
    setenv("TAVO_ROOT", root, 1);
    tavo_platform_init();
    std::string data = std::string(root) + "/data/homeassistant/data";
    CHECK(system(("mkdir -p " + data).c_str()) == 0);
    lumaset_sql_tables_create();
    // one known device per report layout, one in the upper range, two deleted ones
    const char *mids[] = {"58854", "44338", "49451", "46745", "57425", "40368",
                          "46978", "58235", "38664", "48699", "59763", "12345"};
    int addr = 1;
    for (const char *mid : mids) {
        host_lumaset_devcie_info_t d;
        d.addr = addr++;
        snprintf(d.mac, sizeof d.mac, "aabbccddee%02d", d.addr);
        snprintf(d.mid, sizeof d.mid, "%s", mid);
        lumaset_info_sql_table_insert(LU_INFO_DB, LU_INFO_TABLE, &d);
    }
    host_lumaset_devcie_info_t high;
    high.addr = 256 + 3;
    snprintf(high.mid, sizeof high.mid, "46745");
    lumaset_info_sql_table_insert(LU_INFO_DB, LU_INFO_TABLE, &high);
    host_delete_info_t cube{40, "aabbccddee40", "48699"}, other{41, "aabbccddee41", "1"};
    lumaset_delete_sql_table_insert(LU_DELETE_DB, LU_DELETE_TABLE, &cube);
    lumaset_delete_sql_table_insert(LU_DELETE_DB, LU_DELETE_TABLE, &other);
    lumaset_recv_observer_set(observe);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = setup();
    (void)ready;
    lumaset_link_reset();
    // queue heads for the acknowledgements and confirmations to act on
    at_type_msg_add_queue();
    at_scene_msg_bind_queue(5, 1, 4, "b");
    const uint8_t cmd[] = {1};
    at_scene_msg_add_queue(5, 5, cmd, 1, "s");
    // the first byte of each chunk is its length (reads of up to 255 bytes; the rest is one read)
    while (size > 0) {
        size_t n = data[0];
        ++data;
        --size;
        if (n == 0 || n > size) n = size;
        lumaset_uart_data_check(data, int(n));
        data += n;
        size -= n;
    }
    return 0;
}
