/*
 * Runs the servers and helper commands that tests need as child processes. Process forks and execs
 * one command with its output sent to a log file, keeps the child's pid, and reaps the child when
 * it is stopped, waited for or killed. MosquittoBroker and RedisServer each reserve a port through
 * reserve_port, write their setup into their own temporary directory and keep the server in a
 * Process, treating it as started only once the port accepts connections. MqttSubscriber runs
 * mosquitto_sub into a file that messages() parses again on every call, so waiting for messages
 * means re-reading that file.
 */
#include "testkit/brokers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testkit {

namespace {

// Runs a command to its end and returns its exit status, or -1 when it did not exit normally.
int run_wait(const std::vector<std::string> &argv, const std::string &log_path) {
    Process p(argv, log_path);
    return p.wait();
}

bool wait_port(Process &proc, int port, std::chrono::milliseconds timeout) {
    // Polling stops early once the process has exited, and the result is true only when the port
    // accepts connections and the process is still running afterwards.
    return eventually([&] { return !proc.running() || tcp_port_open(port); }, timeout) &&
           proc.running();
}

}  // namespace

// Ports for the servers a test starts come from below the kernel's ephemeral range, so no
// outgoing connection takes one between the pick and the server's bind, and each is reserved
// for the life of the test process by a lock on a file of its own, so tests running side by
// side never hand out the same port. The kernel drops the lock when the process ends.
int reserve_port(int type) {
    // Serializes picks between threads of one process; the file locks below keep separate
    // processes apart.
    static std::mutex mu;
    std::lock_guard lk(mu);
    const std::string dir = "/tmp/tavo-test-ports";
    // Sticky and open to all, so test processes of different users can share the lock directory;
    // an error when the directory already exists is ignored.
    mkdir(dir.c_str(), 01777);
    // Seeding with the pid as well makes processes that start at the same moment pick different
    // sequences.
    static std::mt19937 rng(std::random_device{}() ^ unsigned(getpid()));
    // All picks are at most 32767; the port test expects every port to be below 32768.
    std::uniform_int_distribution<int> pick(20000, 32767);
    for (int tries = 0; tries < 2000; ++tries) {
        const int port = pick(rng);
        const std::string path = dir + "/" + std::to_string(port);
        int lock = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (lock < 0) continue;
        // Non-blocking, so a port whose lock another process holds is skipped at once instead of
        // waited for.
        if (flock(lock, LOCK_EX | LOCK_NB) != 0) {
            close(lock);  // another test holds it
            continue;
        }
        int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(port));
        // The bind catches a port already used by a process outside the lock scheme; the probe
        // socket is closed straight away while the lock stays held.
        const bool free = fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        if (fd >= 0) close(fd);
        if (free) return port;  // the lock stays taken until the process ends
        // Closing the lock's descriptor drops the lock, so the port is not held when it could not
        // be bound.
        close(lock);
    }
    throw std::runtime_error("no free port to reserve");
}

int free_tcp_port() {
    return reserve_port(SOCK_STREAM);
}

bool tcp_port_open(int port) {
    // A blocking connect to loopback, so the result is true only when something accepted the
    // connection on that port.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

Process::Process(const std::vector<std::string> &argv, const std::string &log_path) {
    std::vector<char *> args;
    // The pointers refer into the caller's strings, which stay alive until execvp in the child has
    // copied them.
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    // Taken before fork so the child can tell whether it was already orphaned before prctl took
    // effect.
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("cannot start " + argv[0]);
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec. The server dies with the test
        // process (also when that one crashes), so no broker outlives its test.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl, the death signal would never come; the changed parent
        // pid shows this, and the child exits.
        if (getppid() != parent) _exit(127);
        int in = open("/dev/null", O_RDONLY);
        // stdin comes from /dev/null, while stdout and stderr are appended to one log, so restarts
        // add to the same file.
        int out = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (in < 0 || out < 0) _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        execvp(args[0], args.data());
        // Reached only when exec fails; 127 is the status the child then exits with.
        _exit(127);
    }
    pid_ = pid;
}

Process::~Process() {
    stop();
}

// The source is left with -1, so its destructor and stop() do nothing to the moved process.
Process::Process(Process &&other) noexcept : pid_(other.pid_) {
    other.pid_ = -1;
}

// Stops any process this object still holds before taking over the other one; start() relies on
// this when it assigns a new Process.
Process &Process::operator=(Process &&other) noexcept {
    if (this != &other) {
        stop();
        pid_ = other.pid_;
        other.pid_ = -1;
    }
    return *this;
}

bool Process::running() {
    if (pid_ <= 0) return false;
    int status;
    // Reaps the child if it has exited and clears pid_. Any other result except 0 counts as not
    // running, but pid_ is kept.
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        pid_ = -1;
        return false;
    }
    return r == 0;
}

void Process::stop() {
    if (pid_ <= 0) return;
    if (running()) {
        kill(pid_, SIGTERM);
        // Up to 5 s for the process to end after SIGTERM, then SIGKILL, which also reaps it.
        if (!eventually([&] { return !running(); }, std::chrono::seconds(5))) kill_hard();
    }
    pid_ = -1;
}

int Process::wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    // Blocks until the child ends, retrying when a signal interrupts the wait.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Process::kill_hard() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status;
    // Reaps the killed child so it does not remain as a zombie.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

// ---------------------------------------------------------------------------------------------

MosquittoBroker::MosquittoBroker(std::string user, std::string password)
    : user_(std::move(user)), password_(std::move(password)) {
    std::string pw = dir_.file("passwd");
    // -c creates a new password file and -b takes the password from the command line; the setup
    // output goes to setup.log.
    if (run_wait({"mosquitto_passwd", "-c", "-b", pw, user_, password_}, dir_.file("setup.log")) !=
        0)
        throw std::runtime_error("mosquitto_passwd failed");
    chmod(pw.c_str(), 0600);
    port_ = free_tcp_port();
    std::ostringstream conf;
    // Listens only on loopback at the reserved port and refuses clients without a password.
    conf << "listener " << port_ << " 127.0.0.1\n"
         << "allow_anonymous false\n"
         << "password_file " << pw << "\n"
         << "set_tcp_nodelay true\n"
         << "user root\n"
         << "persistence false\n"
         << "log_type all\n";
    write_file(dir_.file("mosquitto.conf"), conf.str());
    if (!start()) throw std::runtime_error("mosquitto did not start:\n" + log());
}

MosquittoBroker::~MosquittoBroker() {
    proc_.stop();
}

std::string MosquittoBroker::log() const {
    return read_file(dir_.file("mosquitto.log"));
}

void MosquittoBroker::kill_hard() {
    proc_.kill_hard();
}
void MosquittoBroker::stop() {
    proc_.stop();
}

bool MosquittoBroker::start() {
    if (proc_.running()) return true;
    // The port may still be in TIME_WAIT after a kill; mosquitto sets SO_REUSEADDR, so only a
    // short retry is needed when the old process has not released it yet.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Each attempt starts a fresh process; assigning it stops the previous one through the
        // move assignment.
        proc_ =
            Process({"mosquitto", "-c", dir_.file("mosquitto.conf")}, dir_.file("mosquitto.log"));
        if (wait_port(proc_, port_, std::chrono::seconds(10))) return true;
        proc_.stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
}

bool MosquittoBroker::set_password(const std::string &user, const std::string &password) {
    // Without -c, this changes the existing file; the running broker is signalled separately
    // through reload().
    return run_wait({"mosquitto_passwd", "-b", dir_.file("passwd"), user, password},
                    dir_.file("setup.log")) == 0;
}

void MosquittoBroker::reload() {
    if (proc_.running()) kill(proc_.pid(), SIGHUP);
}

int MosquittoBroker::publish(const std::string &topic, const std::string &payload, bool retain,
                             const std::string &user, const std::string &password) const {
    // An empty user or password falls back to the broker's own; the result is mosquitto_pub's exit
    // status.
    std::vector<std::string> argv = {"mosquitto_pub",
                                     "-h",
                                     "127.0.0.1",
                                     "-p",
                                     std::to_string(port_),
                                     "-u",
                                     user.empty() ? user_ : user,
                                     "-P",
                                     password.empty() ? password_ : password,
                                     "-q",
                                     "2",
                                     "-t",
                                     topic,
                                     "-m",
                                     payload};
    if (retain) argv.push_back("-r");
    return run_wait(argv, dir_.file("pub.log"));
}

// ---------------------------------------------------------------------------------------------

MqttSubscriber::MqttSubscriber(const MosquittoBroker &broker,
                               const std::vector<std::string> &filters, const std::string &user,
                               const std::string &password) {
    // Line-buffered, so every line is in the file as soon as it is printed.
    std::vector<std::string> argv = {"stdbuf",
                                     "-oL",
                                     "mosquitto_sub",
                                     "-h",
                                     "127.0.0.1",
                                     "-p",
                                     std::to_string(broker.port()),
                                     "-u",
                                     user.empty() ? broker.user() : user,
                                     "-P",
                                     password.empty() ? broker.password() : password,
                                     "-q",
                                     "2",
                                     "-d",
                                     "-F",
                                     "MSG\t%t\t%p"};
    // Each filter becomes its own -t option.
    for (const auto &f : filters) {
        argv.push_back("-t");
        argv.push_back(f);
    }
    // -d makes mosquitto_sub print its "Subscribed (mid" line, and -F puts each message on a line
    // of the form MSG, tab, topic, tab, payload.
    proc_ = Process(argv, dir_.file("sub.out"));
}

MqttSubscriber::~MqttSubscriber() {
    proc_.stop();
}

bool MqttSubscriber::wait_subscribed(std::chrono::milliseconds timeout) const {
    return eventually(
        [&] {
            return read_file(dir_.file("sub.out")).find("Subscribed (mid") != std::string::npos;
        },
        timeout);
}

std::vector<MqttSubscriber::Message> MqttSubscriber::messages() const {
    std::vector<Message> out;
    std::istringstream in(read_file(dir_.file("sub.out")));
    for (std::string line; std::getline(in, line);) {
        // Skips the debug lines and any payload continuation lines that have no MSG prefix. For
        // example, "MSG\ta/b\thi" becomes topic "a/b" and payload "hi".
        if (line.rfind("MSG\t", 0) != 0) continue;
        auto tab = line.find('\t', 4);
        if (tab == std::string::npos) continue;
        out.push_back({line.substr(4, tab - 4), line.substr(tab + 1)});
    }
    return out;
}

bool MqttSubscriber::wait_count(size_t n, std::chrono::milliseconds timeout) const {
    // Rereads and parses the whole file on each poll; true once at least n messages have arrived.
    return eventually([&] { return messages().size() >= n; }, timeout);
}

// ---------------------------------------------------------------------------------------------

RedisServer::RedisServer(std::string password) : password_(std::move(password)) {
    port_ = free_tcp_port();
    if (!start()) throw std::runtime_error("redis-server did not start");
}

RedisServer::~RedisServer() {
    proc_.stop();
}

void RedisServer::stop() {
    proc_.stop();
}

bool RedisServer::start() {
    if (proc_.running()) return true;
    // Keeps no data: --save "" turns off snapshots and append-only mode is off; files go to the
    // server's own directory.
    proc_ = Process(
        {"redis-server", "--port", std::to_string(port_), "--bind", "127.0.0.1", "--requirepass",
         password_, "--save", "", "--appendonly", "no", "--dir", dir_.path(), "--daemonize", "no"},
        dir_.file("redis.log"));
    return wait_port(proc_, port_, std::chrono::seconds(10));
}

}  // namespace testkit
