# link subsystem: the packet cipher with its Base64 layer, and the JSON splitters.
tavo_fuzz_target(NAME fuzz_aes_decrypt SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_aes_decrypt.cpp
  DEPS tavo_aes)
tavo_fuzz_target(NAME fuzz_json_split SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_json_split.cpp
  DEPS tavo_data_tool)
