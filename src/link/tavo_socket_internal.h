// Shared between the files of the socket module only.
#pragma once

#include <netinet/in.h>

#include <condition_variable>
#include <functional>
#include <mutex>

namespace tavo::socket_detail {

// Held around every answer written on a sub-device's TCP descriptor and around closing such a
// descriptor, so an answer either reaches the connection it was meant for or is refused; it can
// never land on a later connection that got the same descriptor number.
std::mutex &tcp_io_mutex();

// True when `fd` is the cloud TCP socket. Takes the link lock; call with tcp_io_mutex held.
bool is_cloud_fd(int fd);

// True when `fd` is a live sub-device link whose peer is `peer` (any peer when null or unset).
// Call with tcp_io_mutex held.
bool subdev_link_current(int fd, const struct sockaddr_in *peer);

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
