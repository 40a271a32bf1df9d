// The host daemon tavo_hc_demo_tavo.
#include "host/tavo_main.h"

int main(int argc, char **argv) {
    return tavo_main(argc, argv);
}
