# http subsystem: plug-in announcement topics, number arrays and extension texts.
tavo_fuzz_target(NAME fuzz_so_announcement
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_so_announcement.cpp DEPS tavo_so_server)
