# bus subsystem: the inbound event envelope path.
tavo_fuzz_target(NAME fuzz_event_envelope SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_event_envelope.cpp
  DEPS tavo_event)
