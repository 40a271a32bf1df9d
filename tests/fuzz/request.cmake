# link subsystem: the request path from packet text through the envelope, decryption and the
# command table, inside a sandbox root made by tools/sandbox/make-sandbox.
tavo_fuzz_target(NAME fuzz_request_path
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_request_path.cpp
  DEPS tavo_cloud tavo_handle tavo_socket tavo_aes tavo_devlist tavo_info tavo_flash tavo_platform
       tavo_log cjson)
target_compile_definitions(fuzz_request_path PRIVATE TAVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
