// The host's packet links: socket helpers, the LAN UDP sockets, the optional cloud TCP link, the
// sub-device TCP server with its link list and brace reassembly, the answer path for every
// transport, and the app file channel.
//
// Every packet received here becomes one request handed to the registered request sender (the
// request task's queue). Transports served by other modules (cloud MQTT, the local event bus,
// BLE) register their senders here; an answer for a transport without a sender is refused with a
// W line, never reported as sent.
//
// Ports keep their field values and may be moved from the environment, so tests bind private
// loopback ports: TAVO_UDP_PORT (5000), TAVO_UDP_DEV_PORT (5001), TAVO_TCP_PORT (1813),
// TAVO_FILE_PORT (13140); TAVO_CLOUD_TCP_HOST / TAVO_CLOUD_TCP_PORT redirect a cloud TCP link
// that socket_connect_start() is asked to open. In a sandbox every destination must be loopback.
#pragma once

#include <netinet/in.h>
#include <sys/select.h>
#include <sys/types.h>

#include <cjson/cJSON.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <chrono>
#include <functional>
#include <unordered_map>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/tavo_socket_types.h"

struct tavo_subdev_list;

inline constexpr int TAVO_UDP_PORT = 5000;            // requests and answers
inline constexpr int TAVO_UDP_DEV_PORT = 5001;        // to appliances, unicast and broadcast
inline constexpr int TAVO_TCP_PORT = 1813;            // sub-device server
inline constexpr int TAVO_FILE_PORT = 13140;          // app file channel
inline constexpr size_t TAVO_SOCKET_BUF_SIZE = 5120;  // a packet's text: UDP buffer, reassembly
inline constexpr size_t TAVO_CLOUD_LINE_SIZE = 1024;  // cloud TCP line buffer, newline included
inline constexpr size_t TAVO_TCP_RECV_SIZE = 1024;    // one read from a sub-device
inline constexpr uint32_t TAVO_EVENT_CONNECT_STATUS = 4116;  // connection status upload

// The effective ports (environment overrides applied).
int tavo_socket_udp_port();
int tavo_socket_udp_dev_port();
int tavo_socket_tcp_port();
int tavo_socket_file_port();

// ---- socket helpers. Each logs and returns -1 on failure, -2 (E "<TAVO_ERR_INVALID_ARG> ...")
// for a null argument. Sends never raise SIGPIPE.

// TCP socket with address reuse, bound to all interfaces, listening. The descriptor.
int tavo_socket_tcp_server_create(int port, int backlog);
// Resolves `host` (up to 10 attempts 500 ms apart) and connects. The descriptor.
int tavo_socket_tcp_client_create(const char *host, int port);
// UDP socket with address reuse and broadcast permission, bound to all interfaces.
int tavo_socket_udp_server_create(int port);
// Unbound UDP socket with broadcast permission and address reuse.
int tavo_socket_udp_broadcast_create();
// Sends all `size` bytes (stream sockets) or one datagram. Bytes sent, or -1.
ssize_t tavo_socket_send(int fd, const void *data, size_t size);
// One datagram to `to`, refused with a W line when the sandbox forbids the destination.
ssize_t tavo_socket_sendto(int fd, const void *data, size_t size, const struct sockaddr_in *to);
// One receive. Bytes read, 0 for an orderly close, or -1.
ssize_t tavo_socket_recv(int fd, void *buffer, size_t size);
// -1 for a negative descriptor; a failing close logs E "close fail, ret: %d".
int tavo_socket_close(int fd);
int tavo_socket_timeout(int fd, int send_ms, int recv_ms);
int tavo_socket_keepalive(int fd, int idle_s, int interval_s, int count);
// 0 when the socket is readable now, else -1. Never waits.
int tavo_socket_isreadable(int fd);
// Reads and drops every byte available now. 0, or -1 for a bad descriptor.
int tavo_socket_fflush(int fd);
// Dotted IPv4 text of `name` into `out_ip` (at least 16 bytes). In a sandbox only numeric
// addresses and "localhost" are looked up. 0 or -1.
int tavo_get_host_by_name(const char *name, char *out_ip, size_t out_size);
// 1 when select reported the socket readable and recv returned 0 or less, else 0.
int tavo_tcp_socket_isclosed(int select_result, int recv_result);

// ---- what the links need from other modules

// Posts one request (the request task's tavo_request_queue_send): it copies `data` (size bytes)
// and `*sockinfo`. 0 on success.
using tavo_socket_request_sender_t = std::function<int(request_type_t *request)>;
// Cloud MQTT (mqtt_publish_api): 0 when the text was published.
using tavo_socket_publisher_t =
    std::function<int(const char *topic, const char *data, size_t size, int qos, int retain)>;
// Event bus (mqtt_event_publish) and BLE (tavo_bt_data_send): 0 when the text went out.
using tavo_socket_sender_t =
    std::function<int(const char *data, size_t size, const dev_socket_t &info)>;
// App file channel: publishes a scene text on a local scene topic. 0 on success.
using tavo_socket_scene_publisher_t = std::function<int(const char *topic, const char *text)>;

// A received packet's text parsed once, handed on with it.
struct tavo_json_deleter {
    void operator()(cJSON *j) const noexcept { cJSON_Delete(j); }
};
using tavo_json_tree = std::unique_ptr<cJSON, tavo_json_deleter>;
// `size` characters of `text` parsed as one JSON value followed by nothing but blanks; null
// otherwise (a packet with text after its object is no packet).
tavo_json_tree tavo_json_parse_whole(const char *text, size_t size);
// The request task's intake for the UDP / cloud TCP reader (tavo_cloud's request_run_now): runs a
// DATA_TYPE_NEED_PARSE request on the caller's thread when the task is idle and nothing is queued,
// else queues it behind the others; `tree` is the packet parsed. 0 when run or queued, else -1.
// Without one the reader posts through the request sender.
using tavo_socket_request_runner_t =
    std::function<int(request_type_t *request, tavo_json_tree tree)>;

// Each setter replaces its sender; an empty function removes it.
void tavo_socket_request_sender_set(tavo_socket_request_sender_t sender);
void tavo_socket_request_runner_set(tavo_socket_request_runner_t runner);
void tavo_socket_mqtt_sender_set(tavo_socket_publisher_t sender);
void tavo_socket_uds_sender_set(tavo_socket_sender_t sender);
void tavo_socket_ble_sender_set(tavo_socket_sender_t sender);
void tavo_socket_scene_publisher_set(tavo_socket_scene_publisher_t publisher);

// Hands one packet of `size` bytes to the request sender as a DATA_TYPE_NEED_PARSE request with
// no context. A text longer than TAVO_SOCKET_BUF_SIZE is refused. 0 or -1 (W line).
int tavo_socket_request_post(const char *data, size_t size, const dev_socket_t *sockinfo);

// ---- UDP and cloud TCP links

// Opens the UDP sockets and, when `host` and `port` are given, the cloud TCP connection. 0 or -1.
int socket_connect_start(const char *host, int port);
// Closes the UDP receive socket and the cloud TCP socket.
void socket_connect_stop();
// Waits for one packet from the cloud TCP link (complete lines first) or the UDP receive socket.
// On entry `request->data` is a buffer of `request->size` bytes and `request->sockinfo` points to
// the socket information to fill; on success `size` is the packet length and the text is
// terminated. A datagram that does not fit with its terminator is refused (-1, errno
// EMSGSIZE, its sender in `request->sockinfo`). 0 or -1.
int socket_connect_read(request_type_t *request);
// Sends one answer on the transport of `info`:
//  - UDP: to the app (record `mac` of type DEV_TYPE_MINIPRO) from the request socket back to the
//    request's address and port; to anyone else from the device socket to the request's IP
//    address at the device port;
//  - TCP: on the descriptor of record `mac`, followed by "\n"; refused unless that descriptor is
//    still the record's connection (the cloud link, or a live sub-device link with its peer);
//  - broadcast, multicast: from the device socket to tavo_broadcast_addr() at the device port;
//  - MQTT: the registered publisher, QoS 1 on info->topic, retained when it contains "connect";
//  - UDS, BLE: the registered sender.
// 0 when the text went out, else -1 (W lines; never reported as sent without a sender).
int socket_connect_write(const char *data, size_t size, const dev_socket_t *info, const char *mac);
// product_get_subdev_form_host(mac), quicker when the calling thread asks for the same MAC as
// last time: the record it found then is taken again while the list still holds it under
// exactly that MAC (checked by address, without walking the records themselves).
std::shared_ptr<tavo_subdev_list> tavo_socket_record_find(const char *mac);
// True when `sock` names the open cloud TCP link (its packets carry that descriptor).
bool tavo_socket_is_cloud(const dev_socket_t *sock);
// Starts "socket_handle_task": reads packets and hands them to the request runner (or posts
// them), pausing 50 ms after each one handed on. Junk (too long, not JSON, no "t" member) is
// dropped without a pause and summed up in one W line a second at most. 0, -1 when it already runs,
// or the thread error.
int tavo_socket_handle();
// Ends "socket_handle_task" and waits for it (orderly shutdown, tests).
void tavo_socket_handle_stop();

// ---- cloud TCP line splitter (pure)

// The cloud link's line buffer: a partial line of fewer than `limit` bytes, whether an over-long
// line is being skipped, and complete lines not yet delivered.
struct tavo_line_buffer {
    std::string held;
    bool discarding = false;
    std::deque<std::string> lines;
};
// Appends `data`; every complete non-empty line (without its "\n") goes to `buf.lines`. A line
// that does not fit the buffer with its newline (`limit` - 1 characters or more) is dropped up to
// its end. Returns the number of lines dropped.
int tavo_cloud_lines_feed(tavo_line_buffer &buf, std::string_view data,
                          size_t limit = TAVO_CLOUD_LINE_SIZE);

// ---- sub-device TCP server

// One accepted connection. `fd` and `ip_addr` are read under the list's `sem` by other threads;
// `data_buffer` belongs to the receive thread; `out` and `condemned` are guarded by the link I/O
// lock that every answer on a sub-device link is written under.
struct subdev_tcp_link {
    int32_t fd = -1;
    struct sockaddr_in ip_addr = {};
    std::string data_buffer;                     // reassembly, at most TAVO_SOCKET_BUF_SIZE
    std::weak_ptr<tavo_subdev_list> subdev_ptr;  // bound record, empty until bound (under sem)
    std::string out;         // answers the peer has not taken yet, bounded (TAVO_TCP_OUT_MAX)
    bool condemned = false;  // its answers overflowed: the receive thread closes it
    std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();  // accepted
    std::chrono::steady_clock::time_point last_rx = since;  // last bytes received
};

// The links in accept order. Every field is read and written under `sem`.
struct subdev_tcp_link_list_t {
    int32_t list_size = 0;
    std::list<std::unique_ptr<subdev_tcp_link>> links;
    int32_t max_fd = -1;
    std::mutex sem;
};

// Creates the process-wide list and starts "tavo_subdev_tcp_server_thread" (port 1813) and
// "tavo_subdev_tcp_recv_thread". Connections are accepted as they come; each source address
// gets at most one new link a second and holds at most TAVO_TCP_PER_SOURCE (8) links and
// waiting connections, further ones are closed at once. A link that has not bound within
// TAVO_TCP_BIND_TIMEOUT (30 s) or has sent nothing for TAVO_TCP_SILENT_TIMEOUT (180 s) is closed.
// 0, or -1 when a thread did not start or the server already runs.
int tavo_subdev_tcp_server_init();
// Stops both threads, closes every link and the listening socket (orderly shutdown, tests).
void tavo_subdev_tcp_server_deinit();
// The process-wide list while the server runs, else null.
subdev_tcp_link_list_t *tavo_subdev_tcp_link_list_get();

int tavo_subdev_tcp_link_list_init(subdev_tcp_link_list_t *list);
std::unique_ptr<subdev_tcp_link> tavo_subdev_tcp_link_create(subdev_tcp_link_list_t *list, int fd,
                                                             const struct sockaddr_in *ip_addr);
// Appends at the tail; the list owns the link from then on (on failure it is freed). 0 or -1.
int tavo_subdev_tcp_link_insert(subdev_tcp_link_list_t *list,
                                std::unique_ptr<subdev_tcp_link> link);
// Unlinks and frees the link of `fd` (the descriptor is not closed). 0 or -1.
int tavo_subdev_tcp_link_delete(subdev_tcp_link_list_t *list, int fd);
// Recomputes max_fd as the largest descriptor (-1 for none) and returns it; -2 for null.
int tavo_subdev_tcp_link_maxfd_update(subdev_tcp_link_list_t *list);
// The link of `fd`, or null. The pointer stays valid only until the receive thread deletes the
// link: other threads use tavo_subdev_tcp_link_bind() instead.
subdev_tcp_link *tavo_subdev_tcp_link_get(subdev_tcp_link_list_t *list, int fd);
// Refreshes the peer address from the socket. 0 or -1.
// (This and the bind below take the process-wide list's `sem`.)
int tavo_subdev_tcp_link_ipaddr_update(subdev_tcp_link *link);
int tavo_subdev_tcp_link_dev_bind(subdev_tcp_link *link,
                                  const std::shared_ptr<tavo_subdev_list> &record);
// Binds `record` to the live link that `sock` names (same descriptor and peer) in the
// process-wide list, so the record goes offline when that connection closes. Safe from any
// thread. 0, or -1 when no such link is open.
int tavo_subdev_tcp_link_bind(const dev_socket_t *sock,
                              const std::shared_ptr<tavo_subdev_list> &record);
// Adds every descriptor to `set`; returns the largest, -1 for none (W and -1 for null).
int tavo_subdev_tcp_fd_readset_all(subdev_tcp_link_list_t *list, fd_set *set);

// Reassembly of brace-framed packets (pure): text before the first "{" and between objects is
// dropped, every complete brace-balanced object goes to `out`, an unfinished one stays in `held`
// from its "{". When `held` + `data` would exceed `limit`, `held` is cleared, `data` dropped and
// -1 returned; otherwise the number of objects taken.
int tavo_tcp_packets_take(std::string &held, std::string_view data, std::vector<std::string> &out,
                          size_t limit = TAVO_SOCKET_BUF_SIZE);
// The receive thread's step for one read of `length` bytes on `link`: reassembles and posts each
// object. 0 when at least one object was posted, else -1.
int tavo_subdev_tcp_data_buffer_handle(subdev_tcp_link *link, const char *data, int length);
// Posts one object received on `link` as a request over TCP. 0 or -1.
int tavo_subdev_tcp_data_enqueue(subdev_tcp_link *link, const char *text, int length);

// ---- app file channel (port 13140; not started at start-up)

// Starts "miniApp_file_tcp_handle". 0, or -1 when it already runs or did not start.
int miniApp_file_tcp_thread_create();
// Stops the channel and every connection thread, and waits for them.
void miniApp_file_tcp_thread_stop();
// The scene reply that the channel waits for after publishing a scene (the scene response
// handler hands it over); the channel sends it and releases it.
void tavo_socket_scene_reply_put(std::string text);

// The reader's pacing: each source address may hand on TAVO_UDP_SOURCE_BURST packets at once
// and TAVO_UDP_SOURCE_RATE a second after that; what a source sends beyond is dropped unread by
// the request task, and no packet makes the reader wait, so one source cannot crowd out another.
inline constexpr double TAVO_UDP_SOURCE_RATE = 20.0;
inline constexpr double TAVO_UDP_SOURCE_BURST = 20.0;
// Sources remembered at most; the idle ones give way first.
inline constexpr size_t TAVO_UDP_SOURCES_MAX = 1024;
namespace tavo::socket_detail {
// Test seam: the app file channel's idle limit, 10000 ms in the field.
void file_idle_ms_set(int ms);
class udp_pacer {
  public:
    // True when a packet from `addr` (network order) at `now` may go on; takes its token.
    bool take(uint32_t addr, std::chrono::steady_clock::time_point now);
    size_t sources() const { return buckets_.size(); }

  private:
    struct bucket {
        double tokens;
        std::chrono::steady_clock::time_point at;
    };
    std::unordered_map<uint32_t, bucket> buckets_;
};
// Test seam: the clock the reader paces by; empty restores the steady clock.
void reader_clock_set(std::function<std::chrono::steady_clock::time_point()> clock);
}  // namespace tavo::socket_detail
