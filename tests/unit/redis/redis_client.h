// The tests' own Redis client: one command on a fresh authenticated connection.
#pragma once

#include <hiredis/hiredis.h>

#include <string>
#include <vector>

// The reply's text (status, string, error) or integer; empty when nothing came.
inline std::string redis_cmd(int port, const std::string &password,
                             const std::vector<std::string> &args) {
    redisContext *c = redisConnect("127.0.0.1", port);
    if (!c || c->err) {
        redisFree(c);
        return "";
    }
    freeReplyObject(redisCommand(c, "AUTH %s", password.c_str()));
    std::vector<const char *> argv;
    std::vector<size_t> lens;
    for (const auto &a : args) {
        argv.push_back(a.c_str());
        lens.push_back(a.size());
    }
    auto *r = static_cast<redisReply *>(
        redisCommandArgv(c, int(argv.size()), argv.data(), lens.data()));
    std::string out;
    if (r && r->str) out = r->str;
    if (r && r->type == REDIS_REPLY_INTEGER) out = std::to_string(r->integer);
    freeReplyObject(r);
    redisFree(c);
    return out;
}
