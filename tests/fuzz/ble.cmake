# BLE host layer
tavo_fuzz_target(NAME fuzz_ble_parser SOURCES fuzz_ble_parser.cpp DEPS tavo_ble_proto)
tavo_fuzz_target(NAME fuzz_ble_host SOURCES fuzz_ble_host.cpp DEPS tavo_ble_host)
tavo_fuzz_target(NAME fuzz_ble_cp SOURCES fuzz_ble_cp.cpp DEPS tavo_ble_cp)
