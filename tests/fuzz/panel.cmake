# panel subsystem
tavo_fuzz_target(NAME fuzz_msglist SOURCES fuzz_msglist.cpp DEPS tavo_msglist)
