// Mapped subscribers: client records with their topic-to-callback maps, the arrival queue, the
// dispatcher thread that matches arrivals against the maps, and one handler thread per client
// that runs its callbacks.
#pragma once

#include <MQTTAsync.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "mqtt/mqtt_list.h"
#include "mqtt/mqtt_main.h"

struct mqtt_client {
    local_mqtt_link link;
    std::mutex map_mu;
    std::vector<std::pair<std::string, local_mqtt_cb>> map;
    // (callback, payload, topic) waiting for the handler thread
    mqtt_list<local_mqtt_rx_msg> received;
};

// Finds the client with this id, or creates it (record, arrival callback, handler thread) and
// sets `created`. Records live for the whole process.
mqtt_client *local_client_get(const std::string &clientid, bool &created);

// Starts the dispatcher thread once.
void local_mqtt_dispatch_start();

// A map entry containing "#" matches every topic that begins with the entry's text before its
// first "#"; any other entry matches only the identical topic.
bool local_mqtt_topic_match(const std::string &entry, const std::string &topic);

// Bounds of the arrival queue (each class) and of each client's received list when their
// thread falls behind: the oldest element gives way.
inline constexpr size_t LOCAL_MQTT_ARRIVAL_MAX = 1000;
inline constexpr size_t LOCAL_MQTT_RECEIVED_MAX = 1000;

// Queues one arrival of a mapped client: status topics behind all others.
void local_event_mqtt_sub_push(local_mqtt_sub_msg msg);
// Arrivals waiting for the dispatcher thread.
size_t local_event_mqtt_sub_pending();
