// The MQTT factory test: a test application on the local broker starts it ("Factory/event"), the
// host drives the buses ("Factory/cmd/can", "Factory/cmd/485") and records, per interface, the
// seconds from the start until it answered, publishing the table on "Factory/data".
#pragma once

#include <map>
#include <string>

inline constexpr const char *FACTORY_CLIENT_ID = "factory";
// Length of a central controller id.
inline constexpr size_t FACTORY_CID_MAX = 20;
// Seconds a test may wait for its "end" once every interface is recorded: a station that never
// sends it must not leave the key's reset and pairing off for good.
inline constexpr int FACTORY_END_WAIT_SECONDS = 120;

// Subscribes as "factory" to "Factory/request" and "Factory/event", waits for the host's random
// key and prepares the lighting request topic. 0, or -1 when the key never became readable.
int tavo_FactoryTest_init();
// One message of the "factory" client.
void tavo_factory_message(const std::string &topic, const std::string &payload);
// The factory data as published: {"t":"data","data":[{...}]}.
std::string tavo_factory_data_text();
// The central controller id of the last start event.
std::string tavo_factory_cid();
// The lighting request topic ("/jsonRequest/<host mac>/") and its subscription filter.
std::string tavo_factory_lumaset_topic();
