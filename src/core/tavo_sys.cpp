#include "tavo_sys.h"

#include <sys/times.h>

#include <cstring>
#include <memory>
#include <string>
#include <system_error>

#include "tavo_log.h"

namespace {

void set_name(pthread_t t, const char *name) {
    if (!name) return;
    // the kernel keeps 15 characters and refuses longer names
    std::string shortName(name, strnlen(name, 15));
    pthread_setname_np(t, shortName.c_str());
}

void *run_function(void *arg) {
    std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()> *>(arg));
    (*fn)();
    return nullptr;
}

const char *show(const char *name) {
    return name ? name : "";
}

}  // namespace

unsigned long tavo_get_ticks() {
    struct tms t {};
    return static_cast<unsigned long>(times(&t));
}

int tavo_pthread_create_detach(pthread_t *thread, const pthread_attr_t *attributes,
                               void *(*function)(void *), void *argument, const char *name) {
    TAVO_CHECK_ARG(function);
    pthread_t t{};
    int err = pthread_create(&t, attributes, function, argument);
    if (err != 0) {
        TAVO_LOGW("create %s thread failed!!!", show(name));
        return err;
    }
    set_name(t, name);
    TAVO_LOGI("create %s thread success,pid is [%ld]", show(name), static_cast<long>(t));
    pthread_detach(t);
    if (thread) *thread = t;
    return 0;
}

int tavo_pthread_create_detach(pthread_t *thread, const pthread_attr_t *attributes,
                               std::function<void()> function, const char *name) {
    TAVO_CHECK_ARG(function);
    auto fn = std::make_unique<std::function<void()>>(std::move(function));
    int err = tavo_pthread_create_detach(thread, attributes, run_function, fn.get(), name);
    if (err == 0) fn.release();  // the thread owns it now
    return err;
}

int tavo_thread_start(std::thread &out, const char *name, std::function<void()> function) {
    TAVO_CHECK_ARG(function);
    try {
        out = std::thread(std::move(function));
    } catch (const std::system_error &e) {
        TAVO_LOGW("create %s thread failed!!!", show(name));
        return e.code().value() ? e.code().value() : -1;
    }
    set_name(out.native_handle(), name);
    TAVO_LOGI("create %s thread success,pid is [%ld]", show(name),
              static_cast<long>(out.native_handle()));
    return 0;
}
