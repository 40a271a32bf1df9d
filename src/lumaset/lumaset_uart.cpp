/*
 * Opens and configures a serial port (speed, then data bits, parity and stop bits in raw mode) and
 * keeps the current descriptor in an atomic shared with writers. Writes and closes both take
 * g_write_mu, so a close releases only the descriptor that is still current, and a write never
 * runs on a descriptor closed meanwhile. uart_open closes the port and waits one second on any
 * setup failure, returning -1.
 */
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "lumaset_log.h"
#include "lumaset_main.h"

namespace {

std::atomic<int> g_uart_fd{-1};
std::mutex g_write_mu;  // a write never goes to a descriptor closed (and reused) meanwhile

// Seven supported speeds, listed twice as the module's table has them.
const int kSpeeds[14] = {38400, 19200, 9600, 4800, 2400, 1200, 300,
                         38400, 19200, 9600, 4800, 2400, 1200, 300};
const speed_t kBauds[14] = {B38400, B19200, B9600, B4800, B2400, B1200, B300,
                            B38400, B19200, B9600, B4800, B2400, B1200, B300};

}  // namespace

int lumaset_uart_fd_get() {
    return g_uart_fd.load();
}

void lumaset_uart_fd_set(int fd) {
    g_uart_fd.store(fd);
}

ssize_t lumaset_uart_write(const uint8_t *p, size_t n) {
    std::lock_guard lk(g_write_mu);
    const int fd = g_uart_fd.load();
    // A descriptor of 0 or below counts as no port, so the write returns -1 without touching it.
    return fd > 0 ? ::write(fd, p, n) : -1;
}

bool lumaset_uart_close(int fd) {
    std::lock_guard lk(g_write_mu);
    // False when another caller already closed or replaced this descriptor, so it is never closed
    // twice.
    if (fd <= 0 || g_uart_fd.load() != fd) return false;
    g_uart_fd.store(-1);
    close(fd);
    return true;
}

int uart_speed_set(int fd, int speed) {
    struct termios opt {};
    if (tcgetattr(fd, &opt) != 0) {
        tavo_log_plain("tcgetattr fd error \n");
        return 0;
    }
    // The first matching entry wins; an unlisted speed, e.g. 115200, leaves the port unchanged and
    // returns 0.
    for (int i = 0; i < 14; ++i) {
        if (kSpeeds[i] != speed) continue;
        // Flushing both directions before and after the change discards bytes framed at the old
        // speed.
        tcflush(fd, TCIOFLUSH);
        cfsetispeed(&opt, kBauds[i]);
        cfsetospeed(&opt, kBauds[i]);
        if (tcsetattr(fd, TCSANOW, &opt) != 0) {
            tavo_log_plain("tcsetattr fd error \n");
            return 0;
        }
        tcflush(fd, TCIOFLUSH);
        return 1;
    }
    return 0;
}

int uart_parity_set(int fd, int data_bits, int stop_bits, int parity) {
    struct termios opt {};
    if (tcgetattr(fd, &opt) != 0) {
        tavo_log_plain("tcgetattr fd \n");
        return 0;
    }
    // CLOCAL ignores the modem control lines and CREAD enables the receiver; CSIZE is cleared so
    // the chosen size is not ORed onto the old one.
    opt.c_cflag |= CLOCAL | CREAD;
    opt.c_cflag &= ~CSIZE;
    switch (data_bits) {
        case 7:
            opt.c_cflag |= CS7;
            break;
        case 8:
            opt.c_cflag |= CS8;
            break;
        default:
            tavo_log_plain("Unsupported data size.\n");
            return 0;
    }
    switch (parity) {
        case 'n':
        case 'N':
            opt.c_cflag &= ~PARENB;
            opt.c_iflag &= ~INPCK;
            break;
        case 'o':
        case 'O':
            opt.c_cflag |= PARENB | PARODD;
            break;
        case 'e':
        case 'E':
            opt.c_cflag |= PARENB;
            opt.c_cflag &= ~PARODD;
            break;
        case 's':
        case 'S':
            // Space parity only disables parity here; the stop-bit switch below sets CSTOPB again
            // for 2.
            opt.c_cflag &= ~(PARENB | CSTOPB);
            break;
        default:
            tavo_log_plain("Unsupported parity.\n");
            return 0;
    }
    switch (stop_bits) {
        case 1:
            opt.c_cflag &= ~CSTOPB;
            break;
        case 2:
            opt.c_cflag |= CSTOPB;
            break;
        default:
            tavo_log_plain("Unsupported stopbits.\n");
            return 0;
    }
    // raw: no line editing, echo, signals, output processing, CR/NL mapping or flow control
    opt.c_lflag &= ~(ICANON | ECHO | ECHOE | ISIG);
    opt.c_oflag &= ~(OPOST | ONLCR | OCRNL);
    opt.c_iflag &= ~(ICRNL | INLCR | IGNCR | IXON | IXOFF | IXANY);
    // With VMIN and VTIME both 0, a read returns at once with whatever bytes are waiting, possibly
    // none.
    opt.c_cc[VTIME] = 0;
    opt.c_cc[VMIN] = 0;
    // Drops input received under the previous settings before they take effect.
    tcflush(fd, TCIFLUSH);
    if (tcsetattr(fd, TCSANOW, &opt) != 0) {
        tavo_log_plain("tcsetattr fd \n");
        return 0;
    }
    return 1;
}

int uart_open(const char *path, int speed, int data_bits, int stop_bits, int parity) {
    if (!path) return -1;
    // O_NOCTTY keeps the port from becoming the process's controlling terminal.
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return -1;
    if (!uart_speed_set(fd, speed)) {
        tavo_log_plain("set uart_speed_set faield \n");
        close(fd);
        sleep(1);
        return -1;
    }
    if (!uart_parity_set(fd, data_bits, stop_bits, parity)) {
        tavo_log_plain("set uart_parity_set faield \n");
        close(fd);
        sleep(1);
        return -1;
    }
    return fd;
}
