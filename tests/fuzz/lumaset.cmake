# lumaset subsystem: bytes from the lighting module through the frame splitter and every handler.
tavo_fuzz_target(NAME fuzz_lumaset_frames
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_lumaset_frames.cpp DEPS lumaset)
