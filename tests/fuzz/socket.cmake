# link subsystem: the sub-device TCP reassembly and the cloud TCP line splitter.
tavo_fuzz_target(NAME fuzz_tcp_reassembly
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_tcp_reassembly.cpp DEPS tavo_socket)
tavo_fuzz_target(NAME fuzz_cloud_lines
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_cloud_lines.cpp DEPS tavo_socket)
