// Socket information of a packet's transport and the request descriptor posted to the request
// queue. Kept trivially copyable: requests are copied whole through a System V queue.
#pragma once

#include <netinet/in.h>

#include <cstdint>

typedef enum {
    SOCKET_CONNECT_TYPE_NONE = 0,
    SOCKET_CONNECT_TYPE_TCP = 1,
    SOCKET_CONNECT_TYPE_UDP = 2,
    SOCKET_CONNECT_TYPE_BROADCAST = 3,
    SOCKET_CONNECT_TYPE_MULTICAST = 4,
    SOCKET_CONNECT_TYPE_MQTT = 5,
    SOCKET_CONNECT_TYPE_HTTP = 6,
    SOCKET_CONNECT_TYPE_UDS = 7,
    SOCKET_CONNECT_TYPE_BLE = 8,
} connect_type_t;

typedef enum {
    DATA_TYPE_ONLY_SEND = 0,
    DATA_TYPE_NEED_PARSE = 1,
} data_type_t;

#define TAVO_SOCKET_TOPIC_SIZE 64

typedef struct dev_socket_t {
    int32_t fd = -1;                  // socket the packet came in on; -1 when none
    struct sockaddr_in ip_addr = {};  // peer of a UDP or TCP packet
    connect_type_t type = SOCKET_CONNECT_TYPE_NONE;
    char topic[TAVO_SOCKET_TOPIC_SIZE] = {};  // MQTT request topic, or the answer topic
} dev_socket_t;

typedef struct request_type_t {
    uint8_t key_type = 0;
    data_type_t data_type = DATA_TYPE_NEED_PARSE;
    uint32_t msgId = 0;
    char tcid[17] = {};
    char cid[17] = {};
    uint32_t size = 0;
    char *data = nullptr;
    dev_socket_t *sockinfo = nullptr;
    void *ctx = nullptr;
} request_type_t;
