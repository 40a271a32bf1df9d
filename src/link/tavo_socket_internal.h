// Shared between the files of the socket module only.
#pragma once

#include <netinet/in.h>
#include <sys/uio.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

namespace tavo::socket_detail {

// Dotted text of an IPv4 address.
std::string addr_text(const sockaddr_in &a);

// Held around every answer written on a sub-device's TCP descriptor and around closing such a
// descriptor, so an answer either reaches the connection it was meant for or is refused; it can
// never land on a later connection that got the same descriptor number.
std::mutex &tcp_io_mutex();

enum class OutResult { sent, queued, overflow, failed };
// The most answer bytes one TCP peer may leave waiting (TAVO_TCP_OUT_MAX, 64 KiB by default).
size_t out_queue_limit();
// Sends the pieces without ever waiting: whatever the socket does not take now joins `queue`
// (bytes the peer has not taken yet) behind what already waits there. `overflow`, with nothing
// sent or queued, when waiting bytes would pass the limit (an empty queue always takes one
// answer); `failed` (errno kept) on a socket error. The caller guards `queue`.
OutResult out_send(int fd, std::string &queue, const iovec *iov, int count);
// Sends the queued bytes the socket takes now. False on a socket error.
bool out_flush(int fd, std::string &queue);

// Writes one answer (the pieces) on the cloud TCP link when `fd` is that link. Bytes sent or
// queued, -1 on failure (the link is closed when its queue overflowed), or -2 when `fd` is not
// the cloud link. Call with tcp_io_mutex held.
ssize_t cloud_link_write(int fd, const iovec *iov, int count);

// Writes one answer on the live sub-device link of `fd` whose peer is `peer` (any peer when null
// or unset). Bytes sent or queued, or -1: no such link (errno EBADF), a socket error, or an
// overflowing queue, which condemns the link; the receive thread then closes it. Call with
// tcp_io_mutex held.
ssize_t subdev_link_write(int fd, const struct sockaddr_in *peer, const iovec *iov, int count,
                          const char *mac);

// Publishes a scene text through the registered scene publisher; W and -1 without one.
int scene_publish(const char *topic, const char *text);

// Counts the threads of one service so a stop can wait for all of them to end.
class ThreadGroup {
  public:
    // Starts a detached thread named `name`; 0 or the creation error.
    int start(const char *name, std::function<void()> body);
    void wait_all();

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    int running_ = 0;
};

// A descriptor that becomes readable for good once signalled (an eventfd never drained): every
// poller of it wakes. -1 when it cannot be made.
int stop_fd_create();
void fd_signal(int fd);
// Reads the counter of an eventfd back to 0.
void fd_drain(int fd);
// Waits up to `ms` for `fd` to become readable. True when it did.
bool fd_wait(int fd, int ms);

}  // namespace tavo::socket_detail
